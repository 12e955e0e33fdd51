// SPDX-License-Identifier: MIT
// Finds a lumo::concurrent_router's destination by its id without scanning:
// a hash table of chains threaded through the nodes themselves.
//
// Invariants:
//   - Every node in the index is in exactly one chain, the one of bucket
//     hash(id) & (bucket count - 1); chains end in null.
//   - The bucket count is a power of two, at least the node count, so that
//     chains stay short on average. The first `inline_buckets` buckets live
//     in the index itself, so that an index of a few nodes allocates
//     nothing.
//   - Only make_room() allocates; insert() and take() never do, so that a
//     removal never needs memory.
// Not thread-safe: the router uses it under its writers' lock.

#ifndef LUMO_DETAIL_NODE_INDEX_HPP
#define LUMO_DETAIL_NODE_INDEX_HPP

#include <cstddef>
#include <cstdint>

#include "lumo/destination_id.hpp"

namespace lumo::detail {

// `Node` has a `destination_id id` and a `Node* next_same_hash`, which the
// index owns while the node is in it. The index does not own the nodes.
template <typename Node>
class node_index {
 public:
  static constexpr std::size_t inline_buckets = 8;

  node_index() noexcept = default;
  node_index(const node_index&) = delete;
  node_index& operator=(const node_index&) = delete;
  ~node_index() {
    if (buckets_ != first_) {
      delete[] buckets_;
    }
  }

  // Makes room for one more node, so that the next insert() cannot fail.
  // Amortised O(1); O(n) when the table doubles. Strong guarantee.
  void make_room() {
    if (count_ < buckets_count_) {
      return;
    }
    const std::size_t grown = 2 * buckets_count_;
    Node** const fresh = new Node*[grown]();
    for (std::size_t b = 0; b < buckets_count_; ++b) {
      for (Node* n = buckets_[b]; n != nullptr;) {
        Node* const next = n->next_same_hash;
        Node*& head = fresh[bucket_of(n->id, grown)];
        n->next_same_hash = head;
        head = n;
        n = next;
      }
    }
    if (buckets_ != first_) {
      delete[] buckets_;
    }
    buckets_ = fresh;
    buckets_count_ = grown;
  }

  // Adds `n`, whose id must not be in the index, after make_room(). O(1).
  void insert(Node* n) noexcept {
    Node*& head = buckets_[bucket_of(n->id, buckets_count_)];
    n->next_same_hash = head;
    head = n;
    ++count_;
  }

  // Asks the cache for the bucket that insert() of id `id` will write, so
  // that the caller's work before it hides the wait: ids are spread over
  // the buckets, so in a large index that bucket is rarely cached.
  void prefetch(destination_id id) const noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(&buckets_[bucket_of(id, buckets_count_)], 1);
#else
    static_cast<void>(id);
#endif
  }

  // The node with id `id`, or null. O(1) on average.
  Node* find(destination_id id) const noexcept { return *link_to(id); }

  // Takes the node with id `id` out of the index and returns it, or null.
  // O(1) on average.
  Node* take(destination_id id) noexcept {
    Node** const link = link_to(id);
    Node* const n = *link;
    if (n != nullptr) {
      *link = n->next_same_hash;
      n->next_same_hash = nullptr;
      --count_;
    }
    return n;
  }

  // Empties the index, keeping its buckets. O(buckets).
  void clear() noexcept {
    for (std::size_t b = 0; b < buckets_count_; ++b) {
      buckets_[b] = nullptr;
    }
    count_ = 0;
  }

 private:
  // The link that points at the node with id `id`, or the null that ends
  // its bucket's chain.
  Node** link_to(destination_id id) const noexcept {
    Node** link = &buckets_[bucket_of(id, buckets_count_)];
    while (*link != nullptr && (*link)->id != id) {
      link = &(*link)->next_same_hash;
    }
    return link;
  }

  static std::size_t bucket_of(destination_id id, std::size_t buckets) noexcept {
    // Ids are consecutive more often than not; spreading the bits keeps a
    // router's ids from piling into a few buckets when other routers draw
    // ids in between.
    std::uint64_t x = id.value() * 0x9E3779B97F4A7C15ull;
    x ^= x >> 32;
    return static_cast<std::size_t>(x) & (buckets - 1);
  }

  Node* first_[inline_buckets] = {};
  Node** buckets_ = first_;  // first_, or an array of its own
  std::size_t buckets_count_ = inline_buckets;
  std::size_t count_ = 0;
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_NODE_INDEX_HPP
