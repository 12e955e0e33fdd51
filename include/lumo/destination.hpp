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

// destination<T> is the interface of everything a `router<T>` can hand
// elements to. Derive from it, implement `distribute`, and keep the derived
// class copyable: the router stores its own heap copy of every destination
// it is given, so a destination that must share state with its caller (an
// output bin, a counter) holds a pointer or an iterator to that state.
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
// sliced through a reference to this base.
template <typename T>
class destination {
 public:
  virtual ~destination() = default;

  // Offers one element to this destination. Returns true to stop the element
  // (no later destination and not the default will see it) and false to let
  // it fall through to the next destination. An exception thrown here
  // propagates out of `router<T>::distribute` and leaves the router intact.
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
