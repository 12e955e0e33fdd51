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

// Marks a variable that every shared object of a process must share, even
// one compiled with -fvisibility=hidden: given default visibility, the
// dynamic linker binds each object's copy of it to one.
#if defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define LUMO_DETAIL_ONE_PER_PROCESS __attribute__((visibility("default")))
#else
#define LUMO_DETAIL_ONE_PER_PROCESS
#endif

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
// Ids are small values; copy them freely, and use them as keys of ordered
// and unordered containers (std::map, std::set, std::unordered_map).
//
// Order: `<`, `<=`, `>` and `>=` compare ids by value alone, a total order
// that agrees with `==`, with the null id first, so that ids can key
// std::map and std::set. Within one sequence (see below), of two adds of
// which one returned before the other began, the later one's id compares
// greater: the ids that one thread gets follow its order of adding, in any
// router. That is all the order says. Adds that overlap, such as two
// threads adding to a concurrent_router at once, may get their ids in
// either order, whatever order the router keeps them in, and ids from
// different sequences compare arbitrarily.
//
// Shared libraries: the sequence stays one per process when lumo's code is
// compiled into a program and the shared libraries it is linked with, even
// with -fvisibility=hidden, and nothing needs exporting. A library loaded
// with dlopen(RTLD_LOCAL) draws from that sequence only if the program makes
// it visible: by exporting its symbols (linked with -rdynamic, or CMake's
// ENABLE_EXPORTS), or by being linked with a shared library that uses lumo.
// Failing that, such libraries share one sequence of their own when built
// with g++, which makes it a unique symbol (and so keeps dlclose from
// unloading them), and have one each when built with clang++. A library
// linked with a version script that makes every other symbol local
// (`local: *;`) takes its sequence out of the process's too: list
// `*lumo*detail*` under `global:` in that script. Ids from
// different sequences may be equal, or out of the order of adding, and
// routers rely on neither happening: never add destinations to one router
// from code that draws from different sequences. Everything else routers do
// works across all these objects.
class destination_id {
 public:
  constexpr destination_id() noexcept = default;

  // True when this id names a destination (that may have been removed since).
  constexpr explicit operator bool() const noexcept { return value_ != 0; }

  friend constexpr bool operator==(destination_id a, destination_id b) noexcept { return a.value_ == b.value_; }
  friend constexpr bool operator!=(destination_id a, destination_id b) noexcept { return a.value_ != b.value_; }
  friend constexpr bool operator<(destination_id a, destination_id b) noexcept { return a.value_ < b.value_; }
  friend constexpr bool operator<=(destination_id a, destination_id b) noexcept { return a.value_ <= b.value_; }
  friend constexpr bool operator>(destination_id a, destination_id b) noexcept { return a.value_ > b.value_; }
  friend constexpr bool operator>=(destination_id a, destination_id b) noexcept { return a.value_ >= b.value_; }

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
  // Shared across shared objects, each of which may hold a copy of this
  // header's code: copies counting apart would issue equal ids.
  LUMO_DETAIL_ONE_PER_PROCESS static inline std::atomic<std::uint64_t> counter{0};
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
