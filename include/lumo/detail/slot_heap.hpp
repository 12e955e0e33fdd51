// SPDX-License-Identifier: MIT
// router<T>'s storage: its slots in one array kept as a binary max-heap on
// priority, and an index from each findable slot's id to its position.
//
// Invariants:
//   - no slot has a greater priority than its parent, slot (i - 1) / 2;
//   - a slot added is placed by the standard push-heap step: it moves up
//     past every parent of lower priority and stops below one of equal or
//     higher priority, so ties never move;
//   - a slot taken out is replaced by the last slot, which moves up while its
//     priority is greater than its parent's and otherwise down while a child's
//     priority is greater than its own, swapping with the greater child (the
//     left one when the two tie);
//   - the index maps the id of every slot that is not marked to its
//     position; marked slots (null id) are not in it.

#ifndef LUMO_DETAIL_SLOT_HEAP_HPP
#define LUMO_DETAIL_SLOT_HEAP_HPP

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/handle.hpp"
#include "lumo/detail/id_index.hpp"
#include "lumo/detail/slot.hpp"

namespace lumo::detail {

template <typename T>
class slot_heap {
 public:
  using position = std::size_t;
  static constexpr position npos = static_cast<position>(-1);

  slot_heap() noexcept = default;
  // Strong guarantee.
  slot_heap(const slot_heap& other) : slots_(other.slots_), index_(other.index_) {}
  // A copy with room for `room` slots. Strong guarantee.
  slot_heap(const slot_heap& other, std::size_t room) : index_(other.index_) {
    slots_.reserve(std::max(room, other.slots_.size()));
    slots_.assign(other.slots_.begin(), other.slots_.end());
  }
  slot_heap(slot_heap&& other) noexcept : slots_(std::move(other.slots_)), index_(std::move(other.index_)) {
    other.slots_.clear();
  }
  slot_heap& operator=(const slot_heap&) = delete;
  slot_heap& operator=(slot_heap&&) = delete;
  ~slot_heap() = default;

  void swap(slot_heap& other) noexcept {
    slots_.swap(other.slots_);
    index_.swap(other.index_);
  }

  // Slots held, marked ones included.
  std::size_t size() const noexcept { return slots_.size(); }
  // Slots that fit without growing the array or the index.
  std::size_t capacity() const noexcept { return std::min(slots_.capacity(), slots_.size() + index_.room()); }

  // What a routing that reads the slots holds on to: null when there are
  // none.
  const void* first() const noexcept { return slots_.empty() ? nullptr : slots_.data(); }

  // Offers `element` to each slot in order until one stops it.
  bool route(const T& element) const {
    const slot<T>* p = slots_.data();
    const slot<T>* const last = p + slots_.size();
    for (; p != last; ++p) {
      if (p->target->distribute(element)) {
        return true;
      }
    }
    return false;
  }

  // The position of the slot named `id`, unless it is marked, or npos.
  // O(1) expected.
  position find(destination_id id) const noexcept {
    const std::uint64_t at = index_.find(id.value());
    return at == id_index::absent ? npos : static_cast<position>(at);
  }

  // What routing calls for the slot at `p`: its destination, or a stand-in.
  destination<T>*& target(position p) noexcept { return slots_[p].target; }
  destination<T>* target(position p) const noexcept { return slots_[p].target; }
  destination<T>* destination_of(position p) const noexcept { return slots_[p].handle.dest; }

  // Makes room for `n` slots, growing to twice the slots held when `grow`.
  // Strong guarantee.
  void reserve(std::size_t n, bool grow) {
    index_.reserve(n);
    if (slots_.capacity() < n) {
      slots_.reserve(std::max(n, grow ? 2 * slots_.size() : n));
    }
  }

  // A slot to insert() for a new destination of priority `p`, with its
  // count. Strong guarantee.
  static slot<T> fresh_slot(unsigned int p, destination_id id) {
    return {destination_handle<T>(nullptr, p), id, nullptr};
  }

  // Room for one more slot, as insert() needs, and a request to the cache
  // for the index entry that insert() will write, so that the adding
  // between the two hides the wait. Strong guarantee.
  void reserve_insert(const slot<T>& s) {
    reserve(slots_.size() + 1, true);
    index_.prefetch(s.id.value());
  }

  // The room a copy made for one more insert() needs.
  std::size_t room_for_insert() const noexcept { return std::max(slots_.size() + 1, 2 * slots_.size()); }

  // Adds `s`, taking over its share: O(log n). reserve_insert() made the
  // room.
  void insert(slot<T>&& s) noexcept {
    const std::uint64_t key = s.id.value();
    slots_.push_back(std::move(s));
    // Indexed once, where it comes to rest.
    index_.insert(key, rise(slots_.size() - 1));
  }

  // Takes the slot at `p` out and returns its share, so that the caller
  // decides when it is released: O(log n).
  destination_handle<T> take(position p) noexcept {
    if (slots_[p].id) {
      index_.erase(slots_[p].id.value());
    }
    destination_handle<T> taken(std::move(slots_[p].handle));
    const std::size_t last = slots_.size() - 1;
    if (p != last) {
      slots_[p] = std::move(slots_[last]);
    }
    slots_.pop_back();
    if (p != last) {
      // The last slot moved: indexed once, where it comes to rest.
      std::size_t at = rise(p);
      if (at == p) {
        at = sink(p);
      }
      note(at);
    }
    return taken;
  }

  // Leaves the slot at `p` in place, to be skipped by routing and found no
  // more; take() it out once no routing reads the array.
  void mark(position p) noexcept {
    index_.erase(slots_[p].id.value());
    slots_[p].id = destination_id();
    slots_[p].target = &removed_destination<T>::instance;
  }

  // The position of some marked slot, or npos. O(n).
  position find_marked() const noexcept {
    const auto dead = std::find_if(slots_.begin(), slots_.end(), [](const slot<T>& s) { return !s.id; });
    return dead == slots_.end() ? npos : static_cast<position>(dead - slots_.begin());
  }

  // Calls `f(destination<T>*& target, destination_id id)` for every slot,
  // marked ones (null id) included, in visiting order.
  template <typename F>
  void each(F f) noexcept {
    for (slot<T>& s : slots_) {
      f(s.target, s.id);
    }
  }

  // Releases every share, first slot first, whatever order the standard
  // library destroys a vector's elements in, and leaves this empty.
  void release_in_order() noexcept {
    index_.clear();
    std::reverse(slots_.begin(), slots_.end());
    while (!slots_.empty()) {
      slots_.pop_back();
    }
  }

 private:
  void note(std::size_t at) noexcept {
    if (slots_[at].id) {
      index_.update(slots_[at].id.value(), at);
    }
  }

  // Moves the slot at `at` up past parents of lower priority, and returns
  // where it comes to rest. Indexes the slots it moves past, not that one.
  // Slots are moved, not copied, so no count changes on the way.
  std::size_t rise(std::size_t at) noexcept {
    if (at == 0 || !(slots_[(at - 1) / 2].handle.priority < slots_[at].handle.priority)) {
      return at;
    }
    slot<T> moving = std::move(slots_[at]);
    std::size_t hole = at;
    while (hole > 0 && slots_[(hole - 1) / 2].handle.priority < moving.handle.priority) {
      const std::size_t parent = (hole - 1) / 2;
      slots_[hole] = std::move(slots_[parent]);
      note(hole);
      hole = parent;
    }
    slots_[hole] = std::move(moving);
    return hole;
  }

  // Moves the slot at `at` down while a child's priority is greater than
  // its own, and returns where it comes to rest, as rise() does.
  std::size_t sink(std::size_t at) noexcept {
    const std::size_t n = slots_.size();
    std::size_t child = 2 * at + 1;
    if (child >= n) {
      return at;
    }
    if (child + 1 < n && slots_[child].handle.priority < slots_[child + 1].handle.priority) {
      ++child;
    }
    if (!(slots_[at].handle.priority < slots_[child].handle.priority)) {
      return at;
    }
    slot<T> moving = std::move(slots_[at]);
    std::size_t hole = at;
    for (;;) {
      slots_[hole] = std::move(slots_[child]);
      note(hole);
      hole = child;
      child = 2 * hole + 1;
      if (child >= n) {
        break;
      }
      if (child + 1 < n && slots_[child].handle.priority < slots_[child + 1].handle.priority) {
        ++child;
      }
      if (!(moving.handle.priority < slots_[child].handle.priority)) {
        break;
      }
    }
    slots_[hole] = std::move(moving);
    return hole;
  }

  std::vector<slot<T>> slots_;
  id_index index_;
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_SLOT_HEAP_HPP
