// SPDX-License-Identifier: MIT
// What a lumo::subscription holds of its router: a small reference-counted
// anchor that says where the router is now and how to remove an id from it.
// A router makes its anchor on its first subscription, so that routers
// without subscriptions pay one null pointer for them and nothing else.
//
// Invariants:
//   - `router_` is the router that holds the anchor, or null once no router
//     does: that router was destroyed, or, for router<T> and
//     ordered_router<T>, a move assignment released the destinations it held.
//   - `refs_` counts the router holding it, if any, and every subscription
//     holding it; the last of them frees it.
//   - A router holds at most one anchor, and re-points it when it moves.

#ifndef LUMO_DETAIL_SUBSCRIPTION_ANCHOR_HPP
#define LUMO_DETAIL_SUBSCRIPTION_ANCHOR_HPP

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "lumo/destination_id.hpp"

namespace lumo::detail {

class subscription_anchor {
 public:
  // Removes an id from the router at `router`, erased of its kind and
  // element type.
  using remover = bool (*)(void* router, destination_id id) noexcept;

  // Held by the router at `router` alone.
  subscription_anchor(void* router, remover how) noexcept : router_(router), remove_(how) {}
  subscription_anchor(const subscription_anchor&) = delete;
  subscription_anchor& operator=(const subscription_anchor&) = delete;
  ~subscription_anchor() = default;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

  // Lets go of one reference; the last frees the anchor.
  void let_go() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  // The router now lives at `router`.
  void move_to(void* router) noexcept { router_.store(router, std::memory_order_relaxed); }

  // Removes `id` from the router, if there still is one; returns whether it
  // was there.
  bool remove(destination_id id) const noexcept {
    void* const r = router_.load(std::memory_order_relaxed);
    return r != nullptr && remove_(r, id);
  }

  // Called by a router as it is destroyed, or lets go of what it held, with
  // its anchor `a` (which may be null): its subscriptions remove nothing
  // from now on.
  static void detach(subscription_anchor* a) noexcept {
    if (a != nullptr) {
      a->move_to(nullptr);
      a->let_go();
    }
  }

  // Swaps the anchors of the routers at `a` and `b`, which swap their
  // destinations.
  static void swap(subscription_anchor*& a, void* at_a, subscription_anchor*& b, void* at_b) noexcept {
    std::swap(a, b);
    if (a != nullptr) {
      a->move_to(at_a);
    }
    if (b != nullptr) {
      b->move_to(at_b);
    }
  }

 private:
  // Relaxed is enough: the router's own members order its moves and its
  // destruction against the subscriptions that call it (router<T> is used
  // from one thread at a time; a concurrent_router is never moved, and is
  // not destroyed while a subscription to it is), and the anchor reaches
  // another thread only through a release of the router's or the caller's.
  std::atomic<void*> router_;
  remover remove_;
  std::atomic<std::size_t> refs_{1};
};

// How subscriptions reach a router's anchor: each router kind befriends
// this, and has a member `share_anchor()` that returns its anchor, made if
// need be (it may throw std::bad_alloc), without retaining it.
struct subscription_access {
  template <typename Router>
  static auto anchor_of(Router& r) -> decltype(r.share_anchor()) {
    return r.share_anchor();
  }
};

// Whether subscriptions can be made on a `Router&`: a lumo router, not
// const.
template <typename Router, typename = void>
struct takes_subscriptions : std::false_type {};

template <typename Router>
struct takes_subscriptions<Router, std::void_t<decltype(subscription_access::anchor_of(std::declval<Router&>()))>>
    : std::true_type {};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_SUBSCRIPTION_ANCHOR_HPP
