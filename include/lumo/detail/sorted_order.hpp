// SPDX-License-Identifier: MIT
// ordered_router<T>'s storage: its slots in one array sorted by
// non-increasing priority, ties in the order of adding, and an index from
// each live slot's id to its priority.
//
// Invariants:
//   - slots are sorted by (priority, descending; id, ascending). Ids grow in
//     the order destinations are added, so equal priorities keep the order
//     of adding;
//   - the index maps the id of every unmarked slot to its priority; marked
//     slots (null id) are not in it, and while any slot is marked, lookups
//     fall back to a scan.

#ifndef LUMO_DETAIL_SORTED_ORDER_HPP
#define LUMO_DETAIL_SORTED_ORDER_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

#include "lumo/destination_id.hpp"
#include "lumo/detail/id_index.hpp"
#include "lumo/detail/slot.hpp"

namespace lumo::detail {

struct sorted_order {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of the unmarked slot named `id`, or npos: O(log n)
  // expected, O(n) while slots are marked.
  template <typename S>
  static std::size_t find(const std::vector<S>& slots, const id_index& index, destination_id id) noexcept {
    const std::uint64_t priority = index.find(id.value());
    if (priority == id_index::absent) {
      return npos;
    }
    const auto p = static_cast<unsigned int>(priority);
    const auto at = std::lower_bound(slots.begin(), slots.end(), id, [p](const S& s, destination_id key) {
      return s.handle.priority > p || (s.handle.priority == p && s.id && s.id.value() < key.value());
    });
    if (at != slots.end() && at->id == id) {
      return static_cast<std::size_t>(at - slots.begin());
    }
    // A marked slot among equal priorities hides the order of ids.
    const auto found = std::find_if(slots.begin(), slots.end(), [id](const S& s) { return s.id == id; });
    return found == slots.end() ? npos : static_cast<std::size_t>(found - slots.begin());
  }

  // Places the last slot, which is new, after every slot of the same or a
  // higher priority: O(log n) to find the place, O(n) to move the slots
  // behind it.
  template <typename S>
  static void place(std::vector<S>& slots, id_index& index) noexcept {
    const unsigned int p = slots.back().handle.priority;
    index.insert(slots.back().id.value(), p);
    S* const first = slots.data();
    S* const back = first + slots.size() - 1;
    S* const at = std::partition_point(first, back, [p](const S& s) noexcept { return s.handle.priority >= p; });
    if (at != back) {
      // The new slot's fields, share included, go to `at` once the others
      // have made room.
      const auto dest = back->handle.dest;
      const auto count = back->handle.count;
      const destination_id id = back->id;
      const auto target = back->target;
      shift_slots(at, back, true);
      at->handle.dest = dest;
      at->handle.count = count;
      at->handle.priority = p;
      at->id = id;
      at->target = target;
    }
  }

  // Takes out the slot at `at`: O(n) to move the slots behind it. The
  // slot's share is released on the way, so the caller keeps another.
  template <typename S>
  static void erase(std::vector<S>& slots, id_index& index, std::size_t at) noexcept {
    if (slots[at].id) {
      index.erase(slots[at].id.value());
    }
    S* const gone = slots.data() + at;
    gone->handle.destroy();
    S* const end = slots.data() + slots.size();
    shift_slots(gone + 1, end, false);
    // The last slot's share moved down a place: its old copy gives up none.
    (end - 1)->handle.count = nullptr;
    (end - 1)->handle.dest = nullptr;
    slots.pop_back();
  }
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_SORTED_ORDER_HPP
