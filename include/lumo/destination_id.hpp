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

// A thread's block of ids: (end - 64, end] of the counter at `source`,
// `last` the latest handed out.
struct id_block {
  const std::atomic<std::uint64_t>* source;
  std::uint64_t last;
  std::uint64_t end;
};

// Hands out ids in increasing order, so that the ids of one router's
// destinations sort in the order they were added.
//
// A thread draws ids in blocks from the process-wide counter and hands them
// out one by one while its block is the latest one drawn: while the counter
// still stands at the block's end. An add that another add, on any thread,
// happened before sees that add's draw in the counter: either its own block
// is that one or a later one, or the counter has moved past its block and it
// draws a new one above every id issued so far. So ids keep the order of
// adds that do not overlap, as an atomic increment per id would, while a
// thread that adds on its own pays a plain load per id and an increment per
// block. Threads that add by turns draw a block each time, and skip the rest
// of the old one.
struct id_source {
  static destination_id next() noexcept {
    id_block& mine = current;
    // Relaxed is enough: coherence alone makes a load see every draw that
    // happened before it, which is all the order above asks for.
    if (mine.last != mine.end && mine.source == &counter && counter.load(std::memory_order_relaxed) == mine.end) {
      return destination_id(++mine.last);
    }
    return draw(mine);
  }

 private:
  static constexpr std::uint64_t block_size = 64;

  static destination_id draw(id_block& mine) noexcept {
    mine.source = &counter;
    mine.end = counter.fetch_add(block_size, std::memory_order_relaxed) + block_size;
    mine.last = mine.end - block_size + 1;
    return destination_id(mine.last);
  }

  // Shared across shared objects, each of which may hold a copy of this
  // header's code: copies counting apart would issue equal ids. Each copy
  // may have its own `current`, which is then as good as a thread of its
  // own; where copies share `current` but not the counter, a block names the
  // counter it came from, and serves only that one.
  LUMO_DETAIL_ONE_PER_PROCESS static inline std::atomic<std::uint64_t> counter{0};
  static inline thread_local id_block current{nullptr, 0, 0};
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
