// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// This header declares `destination_id`, the name a router gives each
// destination it adds, so that the destination can be removed later.

#ifndef LUMO_DESTINATION_ID_HPP
#define LUMO_DESTINATION_ID_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace lumo {

namespace detail {
struct id_source;
}  // namespace detail

// destination_id names one destination added to a router. It is what
// `add_destination` returns and what `remove_destination` takes.
//
// Example:
//
//   lumo::router<std::string> r;
//   lumo::destination_id id = r.add_destination(printer{}, lumo::normal_priority);
//   ...
//   r.remove_destination(id);  // true: it was there
//   r.remove_destination(id);  // false: already gone
//
// A default-constructed id names nothing and converts to false. Ids are drawn
// from one process-wide sequence, so an id never names anything but the
// destination it was issued for: not after that destination is removed, not
// in an unrelated router, and not after its memory is reused. A copy of a
// router answers to the ids of the destinations it shares with the original.
// Ids are small values; copy them freely, and use them as keys of unordered
// containers.
class destination_id {
 public:
  constexpr destination_id() noexcept = default;

  // True when this id names a destination (that may have been removed since).
  constexpr explicit operator bool() const noexcept { return value_ != 0; }

  friend constexpr bool operator==(destination_id a, destination_id b) noexcept { return a.value_ == b.value_; }
  friend constexpr bool operator!=(destination_id a, destination_id b) noexcept { return a.value_ != b.value_; }

  // A number that identifies the destination in logs; 0 for a null id.
  constexpr std::uint64_t value() const noexcept { return value_; }

 private:
  friend struct detail::id_source;
  constexpr explicit destination_id(std::uint64_t value) noexcept : value_(value) {}

  std::uint64_t value_ = 0;
};

namespace detail {

// Hands out ids in increasing order, so that the ids of one router's
// destinations sort in the order they were added.
struct id_source {
  static destination_id next() noexcept {
    // Relaxed is enough: only uniqueness and per-thread order matter, and a
    // router is changed from one thread at a time.
    return destination_id(counter.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  static inline std::atomic<std::uint64_t> counter{0};
};

}  // namespace detail

}  // namespace lumo

namespace std {
template <>
struct hash<lumo::destination_id> {
  std::size_t operator()(lumo::destination_id id) const noexcept { return std::hash<std::uint64_t>()(id.value()); }
};
}  // namespace std

#endif  // LUMO_DESTINATION_ID_HPP
