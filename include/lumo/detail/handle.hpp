// SPDX-License-Identifier: MIT
// The reference-counted handle through which routers own their destinations.
// Users name it `lumo::router<T>::destination_handle`.

#ifndef LUMO_DETAIL_HANDLE_HPP
#define LUMO_DETAIL_HANDLE_HPP

#include <cstdint>
#include <utility>

#include "lumo/destination.hpp"
#include "lumo/detail/block_cache.hpp"
#include "lumo/detail/failure.hpp"

namespace lumo::detail {

template <typename T, std::uint32_t Most>
class slot_tree;

// Chooses the constructor that takes over a share kept as plain fields.
struct adopt_share_t {
  explicit constexpr adopt_share_t() = default;
};
inline constexpr adopt_share_t adopt_share{};

// A share count of one, from the thread's block cache; free it with
// free_count(). Throws std::bad_alloc.
inline int* make_count() { return ::new (block_cache::allocate(sizeof(int))) int(1); }
inline void free_count(int* c) noexcept { block_cache::deallocate(c, sizeof(int)); }

// A reference-counted handle that shares ownership of one heap-allocated
// destination, together with the priority it was added with. All handles
// with the same `count` share the same `dest`, and `*count` is the number of
// live handles sharing it. The last one to go deletes the destination.
//
// The fields are public so that callers and tests can inspect a handle;
// change them only through the operations below. Counts are plain integers:
// handles that share a destination must be used from one thread at a time.
template <typename T>
class destination_handle {
 public:
  // Takes ownership of `d` (which may be null) and starts a new count of 1.
  // If allocating the count throws, `d` is deleted before the exception
  // propagates.
  destination_handle(destination<T>* d, unsigned int p) : dest(d), count(nullptr), priority(p) {
    LUMO_DETAIL_TRY { count = make_count(); }
    LUMO_DETAIL_CATCH(...) {
      // The caller handed `d` over already; nobody else will free it.
      delete d;
      LUMO_DETAIL_RETHROW;
    }
  }

  // Shares `other`'s destination.
  destination_handle(const destination_handle& other) noexcept
      : dest(other.dest), count(other.count), priority(other.priority) {
    ++*count;
  }

  // Releases this handle's share and shares `other`'s destination instead.
  // Safe on self-assignment and between handles that share a destination.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the order below handles it
  destination_handle& operator=(const destination_handle& other) noexcept {
    // Taking the new share before releasing the old one keeps the
    // destination alive when both handles share it.
    ++*other.count;
    destroy();
    dest = other.dest;
    count = other.count;
    priority = other.priority;
    return *this;
  }

  // Takes over `other`'s share without touching the count, leaving `other`
  // empty: null `dest` and `count`, so that destroying it releases nothing.
  // An empty handle may be assigned to or destroyed, nothing else.
  destination_handle(destination_handle&& other) noexcept
      : dest(std::exchange(other.dest, nullptr)),
        count(std::exchange(other.count, nullptr)),
        priority(other.priority) {}

  // Releases this handle's share, then takes over `other`'s, leaving `other`
  // empty. Safe on self-assignment.
  destination_handle& operator=(destination_handle&& other) noexcept {
    if (this != &other) {
      destroy();
      dest = std::exchange(other.dest, nullptr);
      count = std::exchange(other.count, nullptr);
      priority = other.priority;
    }
    return *this;
  }

  ~destination_handle() { destroy(); }

// GCC 12 and later cannot see that the count of a handle copied inside the
// standard heap and sort algorithms stays above zero, and warn that the count
// may be used after it is freed. Only that false positive is silenced, and
// only here.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
  // Releases this handle's share: frees the count and then deletes the
  // destination when this was the last share. Does not clear the fields;
  // afterwards the handle must not be used again except to be discarded.
  // Does nothing for an empty (moved-from) handle.
  void destroy() noexcept {
    if (count != nullptr && --*count == 0) {
      free_count(count);
      delete dest;
    }
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

  // Orders handles by priority alone, as unsigned integers.
  friend bool operator<(const destination_handle& a, const destination_handle& b) noexcept {
    return a.priority < b.priority;
  }

  destination<T>* dest;
  int* count;
  unsigned int priority;

 private:
  template <typename, std::uint32_t>
  friend class slot_tree;

  // Takes over the share that a storage kept in plain fields, without
  // touching the count.
  destination_handle(destination<T>* d, int* c, unsigned int p, adopt_share_t) noexcept
      : dest(d), count(c), priority(p) {}
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_HANDLE_HPP
