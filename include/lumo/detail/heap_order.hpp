// SPDX-License-Identifier: MIT
// router<T>'s storage: its slots in a binary max-heap on priority, and an
// index from each live slot's id to its position.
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
//   - the index maps the id of every unmarked slot to its position; marked
//     slots (null id) are not in it.

#ifndef LUMO_DETAIL_HEAP_ORDER_HPP
#define LUMO_DETAIL_HEAP_ORDER_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include "lumo/destination_id.hpp"
#include "lumo/detail/id_index.hpp"
#include "lumo/detail/slot.hpp"

namespace lumo::detail {

struct heap_order {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of the unmarked slot named `id`, or npos. O(1) expected.
  template <typename S>
  static std::size_t find(const std::vector<S>&, const id_index& index, destination_id id) noexcept {
    const std::uint64_t at = index.find(id.value());
    return at == id_index::absent ? npos : static_cast<std::size_t>(at);
  }

  // Places the last slot, which is new and not yet in the index (which has
  // room for it). O(log n).
  template <typename S>
  static void place(std::vector<S>& slots, id_index& index) noexcept {
    const std::size_t at = slots.size() - 1;
    index.insert(slots[at].id.value(), at);
    sift_up(slots, index, at);
  }

  // Takes out the slot at `at` and restores the heap. O(log n). The slot's
  // share is released on the way, so the caller keeps another until the
  // slots are in order again.
  template <typename S>
  static void erase(std::vector<S>& slots, id_index& index, std::size_t at) noexcept {
    if (slots[at].id) {
      index.erase(slots[at].id.value());
    }
    const std::size_t last = slots.size() - 1;
    if (at != last) {
      slots[at] = std::move(slots[last]);
      note(slots, index, at);
    }
    slots.pop_back();
    if (at != last && !sift_up(slots, index, at)) {
      sift_down(slots, index, at);
    }
  }

 private:
  template <typename S>
  static void note(const std::vector<S>& slots, id_index& index, std::size_t at) noexcept {
    if (slots[at].id) {
      index.update(slots[at].id.value(), at);
    }
  }

  // Moves the slot at `at` up past parents of lower priority; returns whether
  // it moved. Slots are moved, not copied, so no count changes on the way.
  template <typename S>
  static bool sift_up(std::vector<S>& slots, id_index& index, std::size_t at) noexcept {
    if (at == 0 || !(slots[(at - 1) / 2].handle.priority < slots[at].handle.priority)) {
      return false;
    }
    S moving = std::move(slots[at]);
    std::size_t hole = at;
    while (hole > 0 && slots[(hole - 1) / 2].handle.priority < moving.handle.priority) {
      const std::size_t parent = (hole - 1) / 2;
      slots[hole] = std::move(slots[parent]);
      note(slots, index, hole);
      hole = parent;
    }
    slots[hole] = std::move(moving);
    note(slots, index, hole);
    return true;
  }

  template <typename S>
  static void sift_down(std::vector<S>& slots, id_index& index, std::size_t at) noexcept {
    const std::size_t n = slots.size();
    S moving = std::move(slots[at]);
    std::size_t hole = at;
    for (;;) {
      const std::size_t left = 2 * hole + 1;
      if (left >= n) {
        break;
      }
      std::size_t child = left;
      if (left + 1 < n && slots[left].handle.priority < slots[left + 1].handle.priority) {
        child = left + 1;
      }
      if (!(moving.handle.priority < slots[child].handle.priority)) {
        break;
      }
      slots[hole] = std::move(slots[child]);
      note(slots, index, hole);
      hole = child;
    }
    slots[hole] = std::move(moving);
    note(slots, index, hole);
  }
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_HEAP_ORDER_HPP
