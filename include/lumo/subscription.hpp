// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// This header declares `subscription`, which owns one destination of a
// router and removes it when it goes, and `subscribe`, which adds a
// destination and returns its subscription. Include the header of the
// router kind as well.

#ifndef LUMO_SUBSCRIPTION_HPP
#define LUMO_SUBSCRIPTION_HPP

#include <utility>

#include "lumo/destination_id.hpp"
#include "lumo/detail/subscription_anchor.hpp"

#define LUMO_DETAIL_SUBSCRIPTION_MESSAGE \
  "lumo: subscriptions are made on a lumo::router, lumo::ordered_router or lumo::concurrent_router that is not const"

namespace lumo {

class subscription;

template <typename Router, typename D>
[[nodiscard]] subscription subscribe(Router& r, D&& d, unsigned int priority);

// subscription is in charge of one destination of one router, of any kind
// and element type, and removes it from that router when it is destroyed or
// reset: a destination that lives as long as an object of the caller's, with
// no remove_destination to forget.
//
// Example:
//
//   lumo::router<std::string> r;
//   {
//     lumo::subscription echo = lumo::subscribe(r, [](const std::string& s) { std::cout << s << '\n'; }, 1);
//     r.distribute("hello");  // printed
//   }                         // echo removed from r
//   r.distribute("again");    // nothing printed
//
// Ownership: a subscription removes its destination from the router it was
// made on, and from nothing else. It follows the destination when that
// router is move-constructed, move-assigned or swapped into another (router<T>
// and ordered_router<T>); a copy of the router shares the destination but is
// not the subscription's charge, and keeps it. Once the destination is gone
// otherwise (removed by id, cleared, or released with what a move assignment
// replaced), or the router is destroyed, destroying or resetting the
// subscription does nothing: ids are never reused, and the subscription
// knows when its router has gone. Move-only; a default-constructed or
// moved-from subscription holds nothing.
//
// Cost: a router that never gets a subscription pays one null pointer for
// them: no allocation, and routing is unchanged. Its first subscription allocates
// one small record per router, which later ones share; removing costs what
// remove_destination costs.
//
// Exception safety: making a subscription may throw std::bad_alloc, on a
// router's first; the destination then stays where it is. Everything else
// never throws.
//
// Threading and reentrancy: use a subscription as you use its router. One
// to a router<T> or ordered_router<T> is used on the router's thread; one to
// a concurrent_router<T> may be made, moved and destroyed on any thread,
// but not destroyed while another thread destroys the router. A destination
// may reset or destroy its own subscription while it is being called (the
// rest of the element then skips it, as after remove_destination), and a
// destination may own its own subscription. On a concurrent_router other
// threads may call a destination as soon as subscribe() has added it, before
// the subscription can be stored inside it: a destination that must remove
// itself there takes its own id instead (see add_destination). While the
// router itself is
// being destroyed, subscriptions that the destinations' destructors destroy
// remove nothing.
class subscription {
 public:
  // Holds nothing.
  subscription() noexcept = default;

  // Takes charge of the destination `id` of `r`. Holds nothing if `id` is
  // null; an id that names nothing in `r` is held all the same, and removing
  // it then does nothing. May throw std::bad_alloc the first time `r` gets a
  // subscription; the destination then stays in `r`.
  template <typename Router>
  subscription(Router& r, destination_id id) {
    static_assert(detail::takes_subscriptions<Router>::value, LUMO_DETAIL_SUBSCRIPTION_MESSAGE);
    if constexpr (detail::takes_subscriptions<Router>::value) {
      if (id) {
        anchor_ = &hold(r);
        id_ = id;
      }
    }
  }

  // Takes over what `other` held, leaving it holding nothing.
  subscription(subscription&& other) noexcept
      : anchor_(std::exchange(other.anchor_, nullptr)), id_(std::exchange(other.id_, destination_id())) {}

  // Removes the destination this held and takes over what `other` held,
  // leaving it holding nothing. Does nothing on self-assignment.
  subscription& operator=(subscription&& other) noexcept {
    if (this != &other) {
      // Removed once this holds what it takes, since the destination's
      // destructor may reach this subscription.
      const subscription old(std::move(*this));
      anchor_ = std::exchange(other.anchor_, nullptr);
      id_ = std::exchange(other.id_, destination_id());
    }
    return *this;
  }

  subscription(const subscription&) = delete;
  subscription& operator=(const subscription&) = delete;

  // Removes the destination, as reset() does.
  ~subscription() { reset(); }

  // Removes the destination from its router at once, as remove_destination
  // does, and holds nothing afterwards. Does nothing when this holds
  // nothing, the destination is gone, or its router has been destroyed.
  void reset() noexcept {
    // Emptied first: removal may destroy the destination, and with it this
    // subscription.
    detail::subscription_anchor* const anchor = std::exchange(anchor_, nullptr);
    const destination_id id = std::exchange(id_, destination_id());
    if (anchor != nullptr) {
      anchor->remove(id);
      anchor->let_go();
    }
  }

  // Stops being in charge of the destination, which stays in its router,
  // and returns its id (null if this held nothing).
  destination_id release() noexcept {
    if (anchor_ != nullptr) {
      std::exchange(anchor_, nullptr)->let_go();
    }
    return std::exchange(id_, destination_id());
  }

  // The id of the destination in this subscription's charge; null if none.
  destination_id id() const noexcept { return id_; }

  // Whether this subscription is in charge of a destination.
  explicit operator bool() const noexcept { return static_cast<bool>(id_); }

 private:
  template <typename Router, typename D>
  friend subscription subscribe(Router& r, D&& d, unsigned int priority);

  // The anchor of `r`, made if need be, retained for this subscription.
  template <typename Router>
  static detail::subscription_anchor& hold(Router& r) {
    detail::subscription_anchor& anchor = detail::subscription_access::anchor_of(r);
    anchor.retain();
    return anchor;
  }

  detail::subscription_anchor* anchor_ = nullptr;  // null when this holds nothing
  destination_id id_;
};

// Adds `d` to `r` with `priority`, as r.add_destination(d, priority) does,
// and returns the subscription in charge of it. Takes whatever
// add_destination takes, and throws what it throws; may also throw
// std::bad_alloc the first time `r` gets a subscription. Strong guarantee:
// if anything throws, `r` is unchanged (no routing, on any thread, meets the
// destination) and nothing leaks. Discarding the result removes the
// destination at once.
template <typename Router, typename D>
[[nodiscard]] subscription subscribe(Router& r, D&& d, unsigned int priority) {
  static_assert(detail::takes_subscriptions<Router>::value, LUMO_DETAIL_SUBSCRIPTION_MESSAGE);
  subscription s;
  if constexpr (detail::takes_subscriptions<Router>::value) {
    // The anchor first, so that nothing can fail once the destination is in.
    s.anchor_ = &subscription::hold(r);
    s.id_ = r.add_destination(std::forward<D>(d), priority);
  }
  return s;
}

}  // namespace lumo

#endif  // LUMO_SUBSCRIPTION_HPP
