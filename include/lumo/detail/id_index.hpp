// SPDX-License-Identifier: MIT
// A small hash table from destination ids to a number that a router keeps
// per destination (router<T>: its slot's position; ordered_router<T>: its
// priority), so that removal by id does not scan.
//
// Invariants:
//   - the table is empty (no storage) or its capacity is a power of two and
//     at most half of it is used;
//   - keys are the values of non-null ids, so 0 marks a free entry;
//   - entries are placed by linear probing from the key's hash, and erasing
//     shifts later entries of the same run back, so no entry is ever
//     marked deleted and a lookup stops at the first free entry.

#ifndef LUMO_DETAIL_ID_INDEX_HPP
#define LUMO_DETAIL_ID_INDEX_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "lumo/detail/failure.hpp"

namespace lumo::detail {

class id_index {
 public:
  static constexpr std::uint64_t absent = UINT64_MAX;

  id_index() noexcept = default;
  // Sized for the keys `other` holds, not for the most it ever held.
  id_index(const id_index& other) {
    reserve(other.size_);
    for (std::size_t i = 0; i < other.capacity_; ++i) {
      if (other.entries_[i].key != 0) {
        insert(other.entries_[i].key, other.entries_[i].value);
      }
    }
  }
  id_index(id_index&& other) noexcept
      : entries_(std::move(other.entries_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  id_index& operator=(id_index other) noexcept {
    swap(other);
    return *this;
  }
  ~id_index() = default;

  void swap(id_index& other) noexcept {
    entries_.swap(other.entries_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
  }

  // The value stored for `key`, or `absent`. O(1) expected.
  std::uint64_t find(std::uint64_t key) const noexcept {
    if (capacity_ == 0) {
      return absent;
    }
    for (std::size_t i = home(key);; i = next(i)) {
      if (entries_[i].key == key) {
        return entries_[i].value;
      }
      if (entries_[i].key == 0) {
        return absent;
      }
    }
  }

  // Asks the cache for the entry where insert(key) will look first, so
  // that the caller's work before it hides the wait.
  void prefetch(std::uint64_t key) const noexcept {
#if defined(__GNUC__)
    if (capacity_ != 0) {
      __builtin_prefetch(&entries_[home(key)], 1);
    }
#else
    static_cast<void>(key);
#endif
  }

  // Makes room for `n` keys, so that inserting up to that many neither
  // allocates nor throws. Room for more keys than memory could hold throws
  // std::bad_alloc at once, before the table's size overflows. Strong
  // guarantee.
  void reserve(std::size_t n) {
    if (n > most_keys) {
      throw_bad_alloc();
    }
    if (2 * n <= capacity_) {
      return;
    }
    std::size_t capacity = 16;
    while (capacity < 2 * n) {
      capacity *= 2;
    }
    id_index grown;
    grown.entries_ = std::make_unique<entry[]>(capacity);
    grown.capacity_ = capacity;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (entries_[i].key != 0) {
        grown.insert(entries_[i].key, entries_[i].value);
      }
    }
    swap(grown);
  }

  // Stores `value` for `key`, which must not be present; reserve() made the
  // room.
  void insert(std::uint64_t key, std::uint64_t value) noexcept {
    std::size_t i = home(key);
    while (entries_[i].key != 0) {
      i = next(i);
    }
    entries_[i] = {key, value};
    ++size_;
  }

  // Replaces the value of `key`, which must be present.
  void update(std::uint64_t key, std::uint64_t value) noexcept {
    std::size_t i = home(key);
    while (entries_[i].key != key) {
      i = next(i);
    }
    entries_[i].value = value;
  }

  // Forgets `key`, if present.
  void erase(std::uint64_t key) noexcept {
    if (capacity_ == 0) {
      return;
    }
    std::size_t hole = home(key);
    while (entries_[hole].key != key) {
      if (entries_[hole].key == 0) {
        return;
      }
      hole = next(hole);
    }
    --size_;
    // Later entries of the run that could live in the hole move back into
    // it, so that no lookup meets a free entry before its key.
    for (std::size_t i = next(hole);; i = next(i)) {
      if (entries_[i].key == 0) {
        break;
      }
      const std::size_t want = home(entries_[i].key);
      // Whether `want` lies cyclically outside (hole, i]: then the entry may
      // move back to the hole.
      const bool movable = hole <= i ? (want <= hole || want > i) : (want <= hole && want > i);
      if (movable) {
        entries_[hole] = entries_[i];
        hole = i;
      }
    }
    entries_[hole] = {};
  }

  // Forgets every key and frees the storage, so that a router emptied once
  // does not keep paying for the most it ever held.
  void clear() noexcept {
    entries_.reset();
    capacity_ = 0;
    size_ = 0;
  }

  std::size_t size() const noexcept { return size_; }

  // How many more keys insert() may take before reserve() must grow the
  // table.
  std::size_t room() const noexcept { return capacity_ / 2 - size_; }

 private:
  struct entry {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
  };

  // Ids are drawn in sequence; multiplying by a constant derived from the
  // golden ratio spreads consecutive ones over the table.
  std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (capacity_ - 1);
  }
  std::size_t next(std::size_t i) const noexcept { return (i + 1) & (capacity_ - 1); }

  // The most keys a table that memory could hold has room for.
  static constexpr std::size_t most_keys = SIZE_MAX / 2 / sizeof(entry) / 2;

  std::unique_ptr<entry[]> entries_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_ID_INDEX_HPP
