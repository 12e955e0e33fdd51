// SPDX-License-Identifier: MIT
// One added destination, as router<T>'s heap holds it and as both routers
// hand a new one to their storage (ordered_router<T>'s leaves keep the same
// fields as plain data).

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

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_SLOT_HPP
