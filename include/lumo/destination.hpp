// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// This header declares the interface every destination implements and the
// named priority levels. Most code includes <lumo/router.hpp>, which
// includes this one.

#ifndef LUMO_DESTINATION_HPP
#define LUMO_DESTINATION_HPP

namespace lumo {

// Priorities are plain unsigned integers; a larger value is more urgent.
// These four levels are names for the common cases. Any other unsigned value
// is accepted and ordered by the same unsigned comparison.
constexpr unsigned int low_priority = 0;
constexpr unsigned int normal_priority = 1;
constexpr unsigned int high_priority = 2;
constexpr unsigned int urgent_priority = 3;

// destination<T> is the interface of everything a router hands elements
// to. Most handlers need not derive from it: routers also take any callable
// and wrap it in a destination of their own. Derive from it for a handler
// with state and behaviour worth naming, implement `distribute`, and pass it
// by value (copied, or moved from an rvalue) or as a std::unique_ptr (adopted
// as it is). The router keeps its own object, so a destination that must
// share state with its caller (an output bin, a counter) holds a pointer or
// an iterator to that state.
//
// Example:
//
//   struct printer : lumo::destination<std::string> {
//     bool distribute(const std::string& s) override {
//       std::cout << s << '\n';
//       return false;  // let the element fall through
//     }
//   };
//
// Copying and assignment are protected so that a destination cannot be
// sliced through a reference to this base. A destination passed through a
// reference to a concrete base class of its own is refused at run time, but
// only when RTTI is enabled; keep every destination class either abstract or
// `final` and that mistake cannot be made at all.
template <typename T>
class destination {
 public:
  virtual ~destination() = default;

  // Offers one element to this destination. Returns true to stop the element
  // (no later destination and not the default will see it) and false to let
  // it fall through to the next destination. An exception thrown here
  // propagates out of the router's `distribute`; the router stays usable. It
  // may change the router that is calling it; see the router's distribute().
  virtual bool distribute(const T& element) = 0;

 protected:
  destination() = default;
  destination(const destination&) = default;
  destination(destination&&) noexcept = default;
  destination& operator=(const destination&) = default;
  destination& operator=(destination&&) noexcept = default;
};

}  // namespace lumo

#endif  // LUMO_DESTINATION_HPP
