// SPDX-License-Identifier: MIT
// The machinery that lumo::router<T> and lumo::ordered_router<T> share: the
// owned destinations, adding and removing them, routing, and the bookkeeping
// that lets a destination change the router that is routing it.

#ifndef LUMO_DETAIL_BASIC_ROUTER_HPP
#define LUMO_DETAIL_BASIC_ROUTER_HPP

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/epoch.hpp"
#include "lumo/detail/failure.hpp"
#include "lumo/detail/handle.hpp"
#include "lumo/detail/id_index.hpp"
#include "lumo/detail/make_destination.hpp"
#include "lumo/detail/slot.hpp"
#include "lumo/detail/subscription_anchor.hpp"

namespace lumo::detail {

// True when `*it` for an lvalue `It it` is a T or an object of a class
// derived from T, as a reference or as a value: something that routes
// without a conversion.
template <typename It, typename T, typename = void>
struct yields_element : std::false_type {};

template <typename It, typename T>
struct yields_element<It, T, std::void_t<decltype(*std::declval<It&>())>> {
  using value_type = std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<It&>())>>;
  static constexpr bool value = std::is_same_v<value_type, T> || std::is_base_of_v<T, value_type>;
};

// True when `first != last` for lvalues `It first` and `S last` compiles and
// gives something that converts to bool: the test that ends a range, which
// `last` may pass as a sentinel of another type than `first`.
template <typename It, typename S, typename = void>
struct ends_range : std::false_type {};

template <typename It, typename S>
struct ends_range<It, S, std::void_t<decltype(std::declval<It&>() != std::declval<S&>())>>
    : std::is_convertible<decltype(std::declval<It&>() != std::declval<S&>()), bool> {};

// Chooses the iterator form of distribute() for iterators, and leaves values
// that convert to T to the value form.
template <typename It, typename T>
constexpr bool takes_iterator = yields_element<It, T>::value || !std::is_convertible_v<It, const T&>;

#define LUMO_DETAIL_ITERATOR_MESSAGE                                                             \
  "lumo: distribute(it): *it must yield a T (or an object of a class derived from T) without a " \
  "conversion; to route a value that converts to T, call distribute(value)"

#define LUMO_DETAIL_SENTINEL_MESSAGE "lumo: distribute(first, last): `first != last` must compile and give a bool"

// Everything routers have in common. `Storage` holds the slots in visiting
// order (slot_heap, slot_tree) and finds them by id.
//
// How changes made while routing work. Each call of distribute() keeps a
// frame on its stack, linked into the router, that records the slots it
// iterates and the default it started with. Slots that a frame iterates are
// never reordered, moved or freed under it: a change made then copies them
// once, O(n), and hands the old ones to the outermost frame that iterates
// them, which frees them when it returns; later changes in the same routing
// change the copy in place. A removal points the removed destination's slots
// in those old ones at a stand-in that lets every element fall through;
// blocking does the same, keeping the id, and unblocking points them back.
// A frame finds a slot in what it holds by an index it builds on its first
// such change, so each later one costs O(1) expected. So the loop over the
// slots is the plain loop of virtual calls; the frame costs a few stores
// per element.
template <typename T, typename Storage>
class basic_router {
 public:
  // A reference-counted share of one destination and its priority.
  using destination_handle = detail::destination_handle<T>;

  basic_router() = default;

  // Shares every destination and the default of `other`, which may be
  // routing: O(n). An ordered_router<T> first gives a count to each of
  // `other`'s destinations that has none yet. Strong guarantee.
  basic_router(const basic_router& other)
      : slots_(other.slots_),
        default_handle_(other.default_handle_ ? std::make_unique<destination_handle>(*other.default_handle_) : nullptr),
        tombstones_(other.tombstones_) {
    // `other` shares every marked destination, so none is destroyed here.
    compact();
  }

  // Leaves `other` empty and usable. `other` must not be routing.
  // Subscriptions to `other`'s destinations follow them here.
  basic_router(basic_router&& other) noexcept
      : slots_(std::move(other.slots_)),
        default_handle_(std::move(other.default_handle_)),
        tombstones_(std::exchange(other.tombstones_, 0)),
        anchor_(std::exchange(other.anchor_, nullptr)) {
    // Subscriptions follow their destinations.
    if (anchor_ != nullptr) {
      anchor_->move_to(this);
    }
  }

  // Strong guarantee; safe on self-assignment. This router must not be
  // routing; `other` may be. Subscriptions to this router stay with it.
  basic_router& operator=(const basic_router& other) {
    if (this != &other) {
      basic_router copy(other);
      swap(copy);
      // The subscriptions stay: this is still the router they were made on.
      detail::subscription_anchor::swap(anchor_, this, copy.anchor_, &copy);
    }
    return *this;
  }

  // Leaves `other` empty and usable; safe on self-assignment. Neither router
  // may be routing. Subscriptions to `other`'s destinations follow them
  // here; those to the destinations this router held remove nothing any
  // more.
  basic_router& operator=(basic_router&& other) noexcept {
    if (this != &other) {
      basic_router taken(std::move(other));
      swap(taken);
    }
    return *this;
  }

  // Releases the default destination first, then every other destination.
  // The router must not be routing, and the destinations' destructors must
  // not call it.
  ~basic_router() {
    assert(frames_ == nullptr && "lumo: a router was destroyed while it was routing");
    // First, so that subscriptions that destructors destroy remove nothing.
    detail::subscription_anchor::detach(anchor_);
    default_handle_.reset();
  }

  // Neither router may be routing. Subscriptions follow their destinations.
  void swap(basic_router& other) noexcept {
    assert(frames_ == nullptr && other.frames_ == nullptr && "lumo: a router was swapped while it was routing");
    slots_.swap(other.slots_);
    default_handle_.swap(other.default_handle_);
    std::swap(tombstones_, other.tombstones_);
    detail::subscription_anchor::swap(anchor_, this, other.anchor_, &other);
  }

  friend void swap(basic_router& a, basic_router& b) noexcept { a.swap(b); }

  // Adds a destination with the given priority and returns its id. `d` may
  // be
  //   - an object of a class derived from destination<T>: an lvalue is
  //     copied once, an rvalue moved, into a heap object the router owns;
  //   - a std::unique_ptr<D> rvalue, D derived from destination<T>: the
  //     router adopts the object without copying it (the pointer is left
  //     null); if the call throws, the caller's pointer still owns it;
  //   - any other callable `f` with `f(element)` valid for a `const T&` and
  //     returning bool (true stops the element; a reference to a bool will
  //     do) or void (the element always falls through): lambdas, functions,
  //     function pointers, std::function, move-only callables; copied or
  //     moved like a destination and wrapped in one, so it costs the same
  //     single virtual call to route to. A callable returning anything else,
  //     even something convertible to bool, is refused: compare its result
  //     in a lambda, as in `[](const T& x) { return f(x) != 0; }`;
  //   - a callable `f` for which `f(element)` is not valid but
  //     `f(self, element)` is, `self` being a destination_id: taken as
  //     above, with the same rules for its result, and given on every call
  //     the id that this call returns, so that it can remove itself without
  //     capturing an id that does not exist yet:
  //       r.add_destination([&r](lumo::destination_id self, const T& x) {
  //         ...
  //         r.remove_destination(self);
  //       }, p);
  //     A callable that can be called both ways is called as f(element).
  //     The id is kept in the destination, so routing to it costs the same
  //     single virtual call. Copies of this router share the destination:
  //     they call it with the same id, and answer to it.
  // Anything else fails to compile with one static_assert.
  //
  // Throws std::invalid_argument for a null std::unique_ptr, a null function
  // pointer or an empty std::function, and for an object whose dynamic type
  // is not the type it is passed as (a derived destination seen through a
  // reference to a concrete base: copying it would copy only the base part;
  // pass a std::unique_ptr instead). Built without RTTI that last check is
  // left out, and such an object is copied as its base part alone. Built
  // without exceptions, each refusal aborts the program.
  //
  // Costs one copy or move, in router<T> one count allocation (an
  // ordered_router<T> counts shares only once it is copied), possibly
  // growing the storage (router<T>'s array, ordered_router<T>'s tree by a
  // node), and
  // placing the new slot in O(log n) (see the router's class comment).
  // Strong guarantee: if anything throws, the router is unchanged and
  // nothing leaks.
  //
  // May be called from inside a destination of this router: the element
  // being routed is not offered to the new destination, elements routed
  // afterwards (nested ones included) are.
  template <typename D>
  destination_id add_destination(D&& d, unsigned int priority) {
    if constexpr (check_destination_argument<T, D>()) {
      check_destination_value<T>(d);
      std::unique_ptr<destination<T>> made = make_destination<T>(std::forward<D>(d));
      slot<T> fresh = Storage::fresh_slot(priority, id_source::next());
      tidy();
      make_room_for(fresh);
      // Nothing below throws.
      fresh.handle.dest = take_destination<T>(made, d, fresh.id);
      fresh.target = fresh.handle.dest;
      const destination_id id = fresh.id;
      slots_.insert(std::move(fresh));
      return id;
    } else {
      return destination_id();
    }
  }

  // Makes `d` the default destination, which receives every element that no
  // other destination stopped; its result is ignored. `d` may be anything
  // add_destination() takes, with the same copies, checks and errors, except
  // a callable that takes its own id: the default has none.
  // Replaces and releases any earlier default. Strong guarantee: the new
  // default is built completely before the old one is released.
  //
  // May be called from inside a destination: the element being routed goes
  // to neither the old default nor the new one.
  template <typename D>
  void set_default(D&& d) {
    if constexpr (check_destination_argument<T, D, destination_role::fallback>()) {
      check_destination_value<T>(d);
      std::unique_ptr<destination<T>> made = make_destination<T>(std::forward<D>(d));
      auto fresh = std::make_unique<destination_handle>(nullptr, normal_priority);
      fresh->dest = take_destination<T>(made, d);
      destination_handle* old = default_handle_.release();
      default_handle_ = std::move(fresh);
      // Released last, with the router complete: its destructor may call it.
      const std::unique_ptr<destination_handle> released = retire_default(old);
    }
  }

  // Removes the destination named `id` from this router and returns whether
  // it was there. A copied router that shares the destination keeps it. The
  // destination is destroyed when its last share goes; when it is removed
  // from inside a routing, that may wait until the outermost distribute()
  // returns, and it never happens while the destination is being called.
  //
  // Once it returns, the destination is offered nothing more by this
  // router, not even the rest of an element being routed. router<T> takes it
  // out by a binary heap's erase: the last destination moves into its place,
  // then up while its priority is greater than its parent's, or else down
  // while a child's is greater than its own, to the greater child (the left
  // one on a tie); ordered_router<T> keeps the others in their order. Finding
  // it costs O(1) expected (O(log n) in ordered_router<T>), taking it out
  // O(log n). Inside a routing, the first change copies the slots the
  // routing holds, O(n), once; each later one costs O(1) expected more per
  // routing under way that was handed slots. Never allocates when not
  // routing; when routing, a copy that finds no memory gives way to marking
  // the slot, so removal never fails.
  bool remove_destination(destination_id id) noexcept {
    if (!id) {
      return false;
    }
    const bool in_use = busy();
    if (!in_use) {
      compact();
    }
    const auto at = slots_.find(id);
    if (at == Storage::npos) {
      return false;
    }
    if (!in_use) {
      // The share taken out is released last, once the router is whole
      // again, so that the destructor may call it.
      const auto released = slots_.take(at);
      silence_retired(id);
      return true;
    }
    // The slots are being iterated, so the change goes into a copy; the old
    // ones go to the routing that iterates them, which releases them when
    // it returns. Its share outlives this one.
    LUMO_DETAIL_TRY {
      Storage fresh(slots_);
      const auto released = fresh.take(fresh.find(id));
      retire_slots();
      slots_.swap(fresh);
      silence_retired(id);
      return true;
    }
    LUMO_DETAIL_CATCH(const std::bad_alloc&) {
      // Out of memory: mark the slot instead. Routings that start before
      // the slots are free again skip it, and visit the others in their
      // earlier order.
    }
    mark_removed(at);
    silence_retired(id);
    return true;
  }

  // Removes the default destination and returns whether there was one. An
  // element being routed no longer reaches it.
  bool remove_default() noexcept {
    destination_handle* old = default_handle_.release();
    const std::unique_ptr<destination_handle> released = retire_default(old);
    return old != nullptr;
  }

  // Removes every destination and the default. Elements being routed reach
  // none of them any more. Their destructors run once the router is empty
  // (at the end of the outermost routing, if one is under way): the
  // default's first, then the destinations' in visiting order; what they add
  // stays.
  void clear() noexcept {
    Storage released_slots;
    if (busy()) {
      retire_slots();
    } else {
      released_slots.swap(slots_);
    }
    tombstones_ = 0;
    std::unique_ptr<destination_handle> released_default = retire_default(default_handle_.release());
    silence_retired(destination_id());
    released_default.reset();
    released_slots.release_in_order();
  }

  // Blocks the destination named `id` and returns whether it is in this
  // router. A blocked destination keeps its id, its place in the order and
  // its share, and still counts in size(), but is offered nothing until
  // unblock(id). Blocking is not counted: blocking a blocked destination
  // changes nothing, and one unblock() undoes any number of block()s. A copy
  // of the router keeps the blocked state it had when copied; from then on
  // each blocks on its own.
  //
  // Takes effect as removal does: once it returns, the destination is
  // offered nothing more by this router, not even the rest of an element
  // being routed. May be called from inside a destination, the blocked one
  // included. Allocates nothing and destroys nothing. Costs what finding the
  // destination costs, O(1) expected (O(log n) in ordered_router<T>), and
  // while routing O(1) expected more for each routing under way that was
  // handed slots by a change (O(n) the first time, to index them). Routing
  // costs the same whether or not anything is blocked.
  bool block(destination_id id) noexcept { return redirect(id, true); }

  // Unblocks the destination named `id` and returns whether it is in this
  // router. It is offered elements again exactly where it was, ties
  // included, as if it had never been blocked; an element being routed
  // meets it if it has still to reach its place. Unblocking a destination
  // that is not blocked changes nothing. Costs, and may be called from
  // where, block() does.
  bool unblock(destination_id id) noexcept { return redirect(id, false); }

  // Whether the destination named `id` is in this router and blocked. O(1)
  // expected (O(log n) in ordered_router<T>).
  bool blocked(destination_id id) const noexcept {
    const auto at = id ? slots_.find(id) : Storage::npos;
    return at != Storage::npos && slots_.target(at) != slots_.destination_of(at);
  }

  // Whether `id` names a destination of this router, blocked or not. O(1)
  // expected (O(log n) in ordered_router<T>).
  bool contains(destination_id id) const noexcept { return id && slots_.find(id) != Storage::npos; }

  // Routes `element`: offers it to each destination in the router's order
  // until one returns true; if none does, gives it to the default
  // destination, if any. Returns true when a destination stopped the
  // element, false when it fell through (whether or not a default took it).
  // Allocates nothing unless a destination changes the router. Exceptions
  // from a destination propagate; changes made before the throw stay.
  //
  // The element is offered to the destinations and the default present when
  // its routing starts, minus those removed while it is under way. A
  // destination may call any member of this router, and distribute() on it
  // (a nested routing finishes before the outer one goes on), and copy it;
  // it must not move from, assign to, swap or destroy it.
  bool distribute(const T& element) { return route(element); }

  // Routes the element `*it`, dereferenced once, as distribute(element)
  // does. `*it` must yield a T, or an object of a class derived from T, as a
  // reference or as a value (which lives until routing ends); anything that
  // would need a conversion fails to compile and must be routed by value.
  template <typename Iterator, std::enable_if_t<takes_iterator<Iterator, T>, int> = 0>
  bool distribute(Iterator it) {
    static_assert(yields_element<Iterator, T>::value, LUMO_DETAIL_ITERATOR_MESSAGE);
    if constexpr (yields_element<Iterator, T>::value) {
      auto&& element = *it;
      return route(element);
    } else {
      return false;
    }
  }

  // Routes each element of [first, last) in order, as distribute(it) does.
  // `last` may be an iterator of the same type or a sentinel of another,
  // as C++20 ranges end theirs: routing stops once `first != last` is false.
  template <typename Iterator, typename Sentinel>
  void distribute(Iterator first, Sentinel last) {
    static_assert(yields_element<Iterator, T>::value, LUMO_DETAIL_ITERATOR_MESSAGE);
    static_assert(!yields_element<Iterator, T>::value || ends_range<Iterator, Sentinel>::value,
                  LUMO_DETAIL_SENTINEL_MESSAGE);
    if constexpr (yields_element<Iterator, T>::value && ends_range<Iterator, Sentinel>::value) {
      for (; first != last; ++first) {
        auto&& element = *first;
        route(element);
      }
    }
  }

  // Number of destinations, not counting the default.
  std::size_t size() const noexcept { return slots_.size() - tombstones_; }
  bool empty() const noexcept { return size() == 0; }
  bool has_default() const noexcept { return default_handle_ != nullptr; }

  // Reserves room for `n` destinations so that adding up to that many does
  // not allocate storage (each add still allocates its destination, and in
  // router<T> its count). capacity() is the number of destinations that
  // adding up to is certain not to allocate storage. In ordered_router<T>,
  // room beyond 64 destinations is counted for the worst case of where they
  // go, and room that removals leave in a node serves only the priorities
  // that fall in it, so capacity() may count fewer than the nodes hold, and
  // may fall after removals. Room for more than memory could hold throws
  // std::bad_alloc. Strong guarantee.
  void reserve(std::size_t n) {
    tidy();
    const std::size_t room = n + tombstones_;
    if (busy()) {
      Storage fresh(slots_, room);
      fresh.reserve(room, false);
      retire_slots();
      slots_.swap(fresh);
    } else {
      slots_.reserve(room, false);
    }
  }
  std::size_t capacity() const noexcept { return slots_.capacity(); }

 private:
  // Slots handed to a routing, and where each id is in them, once a change
  // has asked.
  struct retired_state {
    explicit retired_state(Storage&& s) noexcept : slots(std::move(s)) {}

    // What routing calls for the slot named `id`, or null: O(n) the first
    // time, when it builds the index (or scans, if that finds no memory),
    // O(1) expected after. A few slots are scanned: cheaper than an index.
    destination<T>** find(destination_id id) noexcept {
      if (!indexed && slots.size() > few) {
        LUMO_DETAIL_TRY {
          where.reserve(slots.size());
          slots.each([this](destination<T>*& target, destination_id named) noexcept {
            if (named) {
              where.insert(named.value(), reinterpret_cast<std::uintptr_t>(&target));
            }
          });
          indexed = true;
        }
        LUMO_DETAIL_CATCH(const std::bad_alloc&) {}
      }
      if (indexed) {
        const std::uint64_t at = where.find(id.value());
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the index holds addresses it was given
        return at == id_index::absent ? nullptr : reinterpret_cast<destination<T>**>(static_cast<std::uintptr_t>(at));
      }
      destination<T>** found = nullptr;
      slots.each([&found, id](destination<T>*& target, destination_id named) noexcept {
        if (named == id) {
          found = &target;
        }
      });
      return found;
    }

    static constexpr std::size_t few = 16;
    Storage slots;
    id_index where;  // id to the address of its target, once indexed
    bool indexed = false;
  };

  // One routing under way; see the class comment. Filled in by route(),
  // which also unlinks it, so that the fast path stores no more than it must.
  struct frame {
    enum : unsigned char { owns_slots = 1, owns_default = 2, compact = 4 };

    frame() noexcept {}  // NOLINT(modernize-use-equals-default): leaves the union empty
    frame(const frame&) = delete;
    frame& operator=(const frame&) = delete;
    ~frame() {}  // NOLINT(modernize-use-equals-default): finish() ends what the union holds

    // The fields that route() sets are kept apart from each other, so that
    // compilers store them one by one instead of packing pairs into vector
    // registers first, which costs more instructions than it saves.
    const void* begin;  // what it iterates: Storage::first()
    unsigned char flags;
    destination_handle* retired_default;  // owned with owns_default
    frame* outer;
    union {
      retired_state retired;  // alive with owns_slots
    };
    destination_handle* fallback;  // the default it started with, until removed
  };

  bool route(const T& element) {
    frame f;
    // A routing that reads no slot holds nothing: empty storage with room
    // may be filled in place, or freed, while it is under way.
    f.begin = slots_.first();
    f.outer = frames_;
    f.fallback = default_handle_.get();
    f.flags = 0;
    frames_ = &f;
    bool stopped = false;
    LUMO_DETAIL_TRY { stopped = route_from(f, slots_, element); }
    LUMO_DETAIL_CATCH(...) {
      leave(f);
      LUMO_DETAIL_RETHROW;
    }
    leave(f);
    return stopped;
  }

  // Storage::route reads `slots` before its loop only, so that a change that
  // hands them to a frame does not disturb it.
  static bool route_from(const frame& f, const Storage& slots, const T& element) {
    if (slots.route(element)) {
      return true;
    }
    if (f.fallback != nullptr) {
      f.fallback->dest->distribute(element);
    }
    return false;
  }

  void leave(frame& f) noexcept {
    frames_ = f.outer;
    if (f.flags != 0) {
      finish(f);
    }
  }

  // Whether a routing under way iterates slots_, so that it must not be
  // reordered or reallocated.
  bool busy() const noexcept {
    const void* first = slots_.first();
    return first != nullptr && outermost_on(first) != nullptr;
  }

  frame* outermost_on(const void* array) const noexcept {
    frame* found = nullptr;
    for (frame* f = frames_; f != nullptr; f = f->outer) {
      if (f->begin == array) {
        found = f;
      }
    }
    return found;
  }

  // Makes the routings under way skip the destination `id` (every
  // destination, for a null id) in the slot arrays they were handed.
  void silence_retired(destination_id id) noexcept {
    for (frame* f = frames_; f != nullptr; f = f->outer) {
      if ((f->flags & frame::owns_slots) == 0) {
        continue;
      }
      if (!id) {
        f->retired.slots.each(
            [](destination<T>*& target, destination_id) noexcept { target = &removed_destination<T>::instance; });
      } else if (destination<T>** target = f->retired.find(id)) {
        *target = &removed_destination<T>::instance;
      }
    }
  }

  // Points the slot of the destination `id` at the stand-in, or back at the
  // destination, here and in the slot arrays that routings under way were
  // handed, so that the rest of their elements follows. Returns whether the
  // destination is in this router.
  bool redirect(destination_id id, bool stand_in) noexcept {
    const auto at = id ? slots_.find(id) : Storage::npos;
    if (at == Storage::npos) {
      return false;
    }
    destination<T>* const to = stand_in ? &removed_destination<T>::instance : slots_.destination_of(at);
    slots_.target(at) = to;
    for (frame* f = frames_; f != nullptr; f = f->outer) {
      if ((f->flags & frame::owns_slots) != 0) {
        if (destination<T>** target = f->retired.find(id)) {
          *target = to;
        }
      }
    }
    return true;
  }

  // Hands the busy slots to the outermost routing that iterates them, which
  // frees them when it returns, and leaves slots_ empty.
  void retire_slots() noexcept {
    frame* f = outermost_on(slots_.first());
    ::new (static_cast<void*>(&f->retired)) retired_state(std::move(slots_));
    f->flags |= frame::owns_slots;
  }

  // Takes `old`, a default just removed, away from the routings that started
  // with it; the outermost of them frees it when it returns. Returns `old`
  // when no routing started with it, for the caller to free once the router
  // is whole again.
  [[nodiscard]] std::unique_ptr<destination_handle> retire_default(destination_handle* old) noexcept {
    if (old == nullptr) {
      return nullptr;
    }
    frame* holder = nullptr;
    for (frame* f = frames_; f != nullptr; f = f->outer) {
      if (f->fallback == old) {
        f->fallback = nullptr;
        holder = f;
      }
    }
    if (holder == nullptr) {
      return std::unique_ptr<destination_handle>(old);
    }
    holder->retired_default = old;
    holder->flags |= frame::owns_default;
    return nullptr;
  }

  // Removes the slot at `at` in place from busy slots, which are compacted
  // when the last routing that iterates them returns.
  void mark_removed(typename Storage::position at) noexcept {
    slots_.mark(at);
    ++tombstones_;
    for (frame* f = frames_; f != nullptr; f = f->outer) {
      if (f->begin == slots_.first()) {
        f->flags |= frame::compact;
      }
    }
  }

  // Takes the marked slots out of a slot array that no routing iterates.
  // Marked slots hold the last shares of removed destinations, whose
  // destructors may call this router: each is taken out like a removal,
  // keeping its share until the slots are in order again, so that each
  // destructor finds the router whole, with the rest still marked. A
  // destructor's own change takes out what is left first. Marks come only
  // from removals that found no memory while routing.
  void compact() noexcept {
    if (tombstones_ != 0) {
      take_marked();
    }
  }

  // Out of line: marks are rare, and every change calls compact().
  void take_marked() noexcept {
    while (tombstones_ != 0) {
      const auto released = slots_.take(slots_.find_marked());
      --tombstones_;
    }
  }

  // Compacts before a change that needs room, so that the destructors it runs
  // have made their own changes before the room is counted.
  void tidy() noexcept {
    if (!busy()) {
      compact();
    }
  }

  // Called when a frame that owns something, or must compact, returns. What
  // it owns is released last, once the router is whole. Out of line: kept
  // apart from routing's code, which it would otherwise grow and change.
  LUMO_DETAIL_NOINLINE void finish(frame& f) noexcept {
    Storage released_slots;
    if ((f.flags & frame::owns_slots) != 0) {
      released_slots.swap(f.retired.slots);
      f.retired.~retired_state();
    }
    std::unique_ptr<destination_handle> released_default((f.flags & frame::owns_default) != 0 ? f.retired_default
                                                                                              : nullptr);
    if ((f.flags & frame::compact) != 0 && !busy()) {
      compact();
    }
    released_default.reset();
    released_slots.release_in_order();
  }

  // Makes what adding `s` needs, in slots that no routing iterates. Strong
  // guarantee.
  void make_room_for(const slot<T>& s) {
    if (busy()) {
      Storage fresh(slots_, slots_.room_for_insert());
      fresh.reserve_insert(s);
      retire_slots();
      slots_.swap(fresh);
    } else {
      slots_.reserve_insert(s);
    }
  }

  friend struct detail::subscription_access;

  // This router's anchor, made on its first subscription. Strong guarantee.
  detail::subscription_anchor& share_anchor() {
    if (anchor_ == nullptr) {
      anchor_ = new detail::subscription_anchor(this, &remove_by_anchor);
    }
    return *anchor_;
  }

  static bool remove_by_anchor(void* r, destination_id id) noexcept {
    return static_cast<basic_router*>(r)->remove_destination(id);
  }

  // Fields: the destinations in visiting order, then the default.
  Storage slots_;
  std::unique_ptr<destination_handle> default_handle_;
  frame* frames_ = nullptr;     // innermost routing under way, or null
  std::size_t tombstones_ = 0;  // slots marked removed in slots_
  // What subscriptions to this router hold; null until the first.
  detail::subscription_anchor* anchor_ = nullptr;
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_BASIC_ROUTER_HPP
