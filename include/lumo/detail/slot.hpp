// SPDX-License-Identifier: MIT
// One added destination of router<T> and ordered_router<T>, as their slot
// arrays hold it.

#ifndef LUMO_DETAIL_SLOT_HPP
#define LUMO_DETAIL_SLOT_HPP

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/handle.hpp"

namespace lumo::detail {

// Stands in for a destination that was removed while its slot could not be
// taken out yet: it lets every element fall through.
template <typename T>
class removed_destination final : public destination<T> {
 public:
  constexpr removed_destination() noexcept = default;
  bool distribute(const T&) override { return false; }
  static removed_destination instance;
};

template <typename T>
removed_destination<T> removed_destination<T>::instance;

// The handle that owns the destination, the id it was issued, and the
// destination that routing calls. Normally `target` is `handle.dest`; when
// the destination is removed while a routing iterates its slot array, the id
// becomes null and `target` the stand-in above until the slot can be taken
// out. Such a slot is "marked". A blocked destination's slot keeps its id,
// and its `target` is the stand-in until it is unblocked.
template <typename T>
struct slot {
  destination_handle<T> handle;
  destination_id id;
  destination<T>* target;
};

// Shifts the slots [first, last) by one place: to [first + 1, last + 1) when
// `up`, else to [first - 1, last - 1). The slot overwritten at the far end
// must have been given up (its share taken or released) and the one left
// behind at the near end is to be filled or given up by the caller. Shares
// travel with their slots: no count changes, as moving each slot would
// cost (an exchange per field, a test on the way out), which is most of
// what ordered_router's changes cost at small sizes.
template <typename T>
void shift_slots(slot<T>* first, slot<T>* last, bool up) noexcept {
  auto place = [](slot<T>& to, const slot<T>& from) noexcept {
    to.handle.dest = from.handle.dest;
    to.handle.count = from.handle.count;
    to.handle.priority = from.handle.priority;
    to.id = from.id;
    to.target = from.target;
  };
  if (up) {
    for (slot<T>* p = last; p != first; --p) {
      place(*p, *(p - 1));
    }
  } else {
    for (slot<T>* p = first; p != last; ++p) {
      place(*(p - 1), *p);
    }
  }
}

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_SLOT_HPP
