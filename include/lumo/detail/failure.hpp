// SPDX-License-Identifier: MIT
// How lumo fails, with exceptions and without them (-fno-exceptions).
//
// With exceptions, the throw sites throw and the try blocks catch, as
// written. Without them, lumo does what the standard library does in such
// builds: where it would throw, it ends the program with std::abort (which,
// unlike std::terminate's usual handler, prints nothing), and a try block
// becomes the plain block it guards, its handlers compiled but never run,
// since nothing can reach them. Allocation failure inside the standard
// library ends the program there, as it always does in such builds.

#ifndef LUMO_DETAIL_FAILURE_HPP
#define LUMO_DETAIL_FAILURE_HPP

#include <cstdlib>
#include <new>
#include <stdexcept>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define LUMO_DETAIL_HAVE_EXCEPTIONS 1
#endif

// LUMO_DETAIL_TRY { ... } LUMO_DETAIL_CATCH(const std::bad_alloc&) { ... }:
// a try block, or, without exceptions, the block alone. A handler must not
// name what it catches, and rethrows with LUMO_DETAIL_RETHROW.
#ifdef LUMO_DETAIL_HAVE_EXCEPTIONS
#define LUMO_DETAIL_TRY try
#define LUMO_DETAIL_CATCH(X) catch (X)
#define LUMO_DETAIL_RETHROW throw
#else
#define LUMO_DETAIL_TRY if (true)
#define LUMO_DETAIL_CATCH(X) if (false)
#define LUMO_DETAIL_RETHROW static_cast<void>(0)
#endif

namespace lumo::detail {

// Throws std::invalid_argument with `what`, or aborts without exceptions.
[[noreturn]] inline void throw_invalid_argument(const char* what) {
#ifdef LUMO_DETAIL_HAVE_EXCEPTIONS
  throw std::invalid_argument(what);
#else
  static_cast<void>(what);
  std::abort();
#endif
}

// Throws std::bad_alloc, or aborts without exceptions.
[[noreturn]] inline void throw_bad_alloc() {
#ifdef LUMO_DETAIL_HAVE_EXCEPTIONS
  throw std::bad_alloc();
#else
  std::abort();
#endif
}

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_FAILURE_HPP
