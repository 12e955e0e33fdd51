// SPDX-License-Identifier: MIT
// Turns whatever `add_destination` and `set_default` accept into a
// heap-allocated destination<T>: a class derived from destination<T> (copied
// or moved), a std::unique_ptr to one (adopted), or any other callable
// returning bool or void (wrapped): called as f(element), or, when it
// cannot be called so, as f(id, element) with the id it was added under.
//
// Built without exceptions (-fno-exceptions), a destination that would be
// refused with std::invalid_argument ends the program instead (see
// failure.hpp).
//
// Built without RTTI (-fno-rtti, /GR-), the check that refuses a derived
// destination passed through a reference to a concrete base class is left
// out: such an argument is then silently copied as the base class alone.
// Nothing known at compile time tells it from an object of the base class
// itself, so nothing replaces the check. Destination classes that are all
// either abstract or `final` cannot be passed that way; otherwise add
// destinations as their own type or through a std::unique_ptr.

#ifndef LUMO_DETAIL_MAKE_DESTINATION_HPP
#define LUMO_DETAIL_MAKE_DESTINATION_HPP

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#if defined(__GXX_RTTI) || defined(_CPPRTTI)
#include <typeinfo>
#define LUMO_DETAIL_HAVE_RTTI 1
#endif

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/block_cache.hpp"
#include "lumo/detail/failure.hpp"

namespace lumo::detail {

// Whether a callable's result R says what to do with the element. Narrower
// than "convertible to bool" on purpose: an int, a pointer or a class with
// operator bool returned by a callable that was not written for a router
// (printf, find, an optional) would stop elements by accident.
template <typename R>
constexpr bool usable_result = std::is_void_v<R> || std::is_same_v<std::remove_cv_t<std::remove_reference_t<R>>, bool>;

// The result of calling an F& with a const T&, or void_t's failure.
template <typename F, typename T, typename = void>
struct call_result {
  static constexpr bool callable = false;
  static constexpr bool usable = false;
};

template <typename F, typename T>
struct call_result<F, T, std::void_t<decltype(std::declval<F&>()(std::declval<const T&>()))>> {
  using type = decltype(std::declval<F&>()(std::declval<const T&>()));
  static constexpr bool callable = true;
  static constexpr bool usable = usable_result<type>;
};

// The same for a callable that takes its own id first: an F& called with a
// destination_id and a const T&.
template <typename F, typename T, typename = void>
struct call_result_with_id {
  static constexpr bool callable = false;
  static constexpr bool usable = false;
};

template <typename F, typename T>
struct call_result_with_id<
    F, T, std::void_t<decltype(std::declval<F&>()(std::declval<destination_id>(), std::declval<const T&>()))>> {
  using type = decltype(std::declval<F&>()(std::declval<destination_id>(), std::declval<const T&>()));
  static constexpr bool callable = true;
  static constexpr bool usable = usable_result<type>;
};

template <typename U>
struct is_std_function : std::false_type {};

template <typename Signature>
struct is_std_function<std::function<Signature>> : std::true_type {};

template <typename T, typename U>
struct is_owning_pointer : std::false_type {};

template <typename T, typename V>
struct is_owning_pointer<T, std::unique_ptr<V>> : std::is_base_of<destination<T>, V> {};

// A destination made from a callable: stops the element when the callable
// returns true (a void callable lets every element fall through).
template <typename T, typename F>
class callable_destination final : public destination<T>, public block_cache::allocated {
 public:
  explicit callable_destination(const F& f) : f_(f) {}
  explicit callable_destination(F&& f) : f_(std::move(f)) {}

  bool distribute(const T& element) override {
    if constexpr (std::is_void_v<typename call_result<F, T>::type>) {
      f_(element);
      return false;
    } else {
      return f_(element);
    }
  }

 private:
  F f_;
};

// A destination made from a callable that takes its own id: as
// callable_destination, but calls f(self, element).
template <typename T, typename F>
class callable_with_id_destination final : public destination<T>, public block_cache::allocated {
 public:
  explicit callable_with_id_destination(const F& f) : f_(f) {}
  explicit callable_with_id_destination(F&& f) : f_(std::move(f)) {}

  bool distribute(const T& element) override {
    if constexpr (std::is_void_v<typename call_result_with_id<F, T>::type>) {
      f_(destination_id(self), element);
      return false;
    } else {
      return f_(destination_id(self), element);
    }
  }

  // Set once, by the router that adds it, before any routing can reach it;
  // only read afterwards, so threads that route may read it at once.
  destination_id self;

 private:
  F f_;
};

enum class destination_kind {
  derived,
  owning_pointer,
  callable,
  callable_with_id,
  callable_with_wrong_result,
  invalid
};

// Where a destination goes: add_destination, which names it with an id, or
// set_default, which does not.
enum class destination_role { added, fallback };

// A callable that can be called both as f(element) and as f(id, element) is
// taken as f(element), as it was before own ids existed.
template <typename T, typename D>
constexpr destination_kind kind_of() {
  using U = std::remove_cv_t<std::remove_reference_t<D>>;
  using F = std::decay_t<D>;
  if constexpr (std::is_base_of_v<destination<T>, U>) {
    return destination_kind::derived;
  } else if constexpr (is_owning_pointer<T, U>::value) {
    return destination_kind::owning_pointer;
  } else if constexpr (call_result<F, T>::usable) {
    return destination_kind::callable;
  } else if constexpr (!call_result<F, T>::callable && call_result_with_id<F, T>::usable) {
    return destination_kind::callable_with_id;
  } else if constexpr (call_result<F, T>::callable || call_result_with_id<F, T>::callable) {
    return destination_kind::callable_with_wrong_result;
  } else {
    return destination_kind::invalid;
  }
}

// True when `D&&` can be turned into a destination for `Role`; otherwise
// fails one static_assert that says what `d` must be.
template <typename T, typename D, destination_role Role = destination_role::added>
constexpr bool check_destination_argument() {
  using U = std::remove_cv_t<std::remove_reference_t<D>>;
  constexpr destination_kind kind = kind_of<T, D>();
  if constexpr (kind == destination_kind::derived) {
    static_assert(!std::is_abstract_v<U>,
                  "lumo: an abstract destination cannot be copied; pass a std::unique_ptr to it instead");
    if constexpr (std::is_abstract_v<U>) {
      return false;
    } else if constexpr (std::is_lvalue_reference_v<D>) {
      static_assert(std::is_constructible_v<U, D&&>,
                    "lumo: this destination cannot be copied; pass it as an rvalue (std::move) so that it is moved");
      return std::is_constructible_v<U, D&&>;
    } else {
      static_assert(std::is_constructible_v<U, D&&>,
                    "lumo: this destination can be neither copied nor moved; pass a std::unique_ptr to it instead");
      return std::is_constructible_v<U, D&&>;
    }
  } else if constexpr (kind == destination_kind::owning_pointer) {
    static_assert(!std::is_lvalue_reference_v<D> && !std::is_const_v<std::remove_reference_t<D>>,
                  "lumo: a std::unique_ptr destination is adopted, not copied; pass it with std::move");
    return !std::is_lvalue_reference_v<D> && !std::is_const_v<std::remove_reference_t<D>>;
  } else if constexpr (kind == destination_kind::callable_with_id && Role == destination_role::fallback) {
    static_assert(kind != destination_kind::callable_with_id,
                  "lumo: the default has no id, so it cannot take one; set_default takes a callable f(element)");
    return false;
  } else if constexpr (kind == destination_kind::callable || kind == destination_kind::callable_with_id) {
    if constexpr (std::is_lvalue_reference_v<D>) {
      static_assert(std::is_constructible_v<std::decay_t<D>, D&&>,
                    "lumo: this callable cannot be copied; pass it as an rvalue (std::move) so that it is moved");
    } else {
      static_assert(std::is_constructible_v<std::decay_t<D>, D&&>,
                    "lumo: this callable can be neither copied nor moved; add a lambda that calls it through a "
                    "reference instead, and keep it alive");
    }
    return std::is_constructible_v<std::decay_t<D>, D&&>;
  } else if constexpr (kind == destination_kind::callable_with_wrong_result) {
    static_assert(kind != destination_kind::callable_with_wrong_result,
                  "lumo: a destination callable must return bool (true stops the element) or void; to stop on "
                  "another result, wrap the call in a lambda that returns a bool, such as `return f(x) != 0;`");
    return false;
  } else {
    static_assert(kind != destination_kind::invalid,
                  "lumo: a destination must be a class derived from lumo::destination<T>, a callable taking "
                  "const T& (or a lumo::destination_id and a const T&) and returning bool or void, or a "
                  "std::unique_ptr to a lumo::destination<T>");
    return false;
  }
}

// Refuses what would be added wrongly: a null std::unique_ptr, a null
// function pointer, an empty std::function, or an object whose dynamic type
// is not its static type (copying it would copy only the base part; not
// checked without RTTI). Throws std::invalid_argument (aborts without
// exceptions); does nothing else.
template <typename T, typename U>
void check_destination_value(const U& d) {
  constexpr destination_kind kind = kind_of<T, U>();
  if constexpr (kind == destination_kind::owning_pointer) {
    if (d == nullptr) {
      throw_invalid_argument("lumo: cannot add a null std::unique_ptr as a destination");
    }
  } else if constexpr (kind == destination_kind::callable || kind == destination_kind::callable_with_id) {
    // Only these are known to fail when called empty. Another class's false
    // operator bool may mean something else entirely, and a function (not a
    // pointer to one) is never null.
    if constexpr (std::is_pointer_v<U>) {
      if (d == nullptr) {
        throw_invalid_argument("lumo: cannot add a null function pointer as a destination");
      }
    } else if constexpr (is_std_function<std::remove_cv_t<U>>::value) {
      if (!d) {
        throw_invalid_argument("lumo: cannot add an empty std::function as a destination");
      }
    }
  } else if constexpr (kind == destination_kind::derived) {
#ifdef LUMO_DETAIL_HAVE_RTTI
    if (typeid(d) != typeid(U)) {
      throw_invalid_argument(
          "lumo: the destination's dynamic type differs from the type it was passed as, so copying it would copy "
          "only a base part; pass a std::unique_ptr to the object instead");
    }
#endif
  }
}

// A new heap destination made from `d`, or null for a std::unique_ptr, which
// is adopted only once nothing else can fail.
template <typename T, typename D>
std::unique_ptr<destination<T>> make_destination(D&& d) {
  constexpr destination_kind kind = kind_of<T, D>();
  if constexpr (kind == destination_kind::derived) {
    return std::make_unique<std::remove_cv_t<std::remove_reference_t<D>>>(std::forward<D>(d));
  } else if constexpr (kind == destination_kind::callable) {
    return std::make_unique<callable_destination<T, std::decay_t<D>>>(std::forward<D>(d));
  } else if constexpr (kind == destination_kind::callable_with_id) {
    return std::make_unique<callable_with_id_destination<T, std::decay_t<D>>>(std::forward<D>(d));
  } else {
    return nullptr;
  }
}

// The destination to store: the one made by make_destination(), or the one
// adopted from the caller's std::unique_ptr. A callable that takes its own
// id is given `id` here, before the router lets any routing reach it. Never
// throws.
template <typename T, typename D>
destination<T>* take_destination(std::unique_ptr<destination<T>>& made, D& d,
                                 destination_id id = destination_id()) noexcept {
  constexpr destination_kind kind = kind_of<T, D>();
  if constexpr (kind == destination_kind::owning_pointer) {
    return d.release();
  } else {
    if constexpr (kind == destination_kind::callable_with_id) {
      // The router drew `id` after making the destination, as it does for
      // every kind, so that ids keep the order of adding.
      static_cast<callable_with_id_destination<T, std::decay_t<D>>*>(made.get())->self = id;
    } else {
      static_cast<void>(id);
    }
    return made.release();
  }
}

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_MAKE_DESTINATION_HPP
