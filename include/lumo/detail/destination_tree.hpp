// SPDX-License-Identifier: MIT
// The destinations of one lumo::concurrent_router in visiting order: a
// persistent B+-tree whose leaves hold what routing calls. A change copies
// the nodes on the path it changes and shares the rest with the tree it
// replaces, so that every tree ever published stays whole while routings
// read it.
//
// Invariants:
//   - Entries are ordered by key: non-increasing priority, then increasing
//     order of adding. A leaf holds its entries' targets (what routing calls)
//     and owners (the router's nodes, for writers) side by side.
//   - A node is never changed once published, but for two things: a target
//     may be pointed at the stand-in that lets every element through, which
//     is how a removal reaches routings under way, and for a blocked
//     destination back at the destination when it is unblocked; and a
//     leaf's count of dead entries, which only writers use.
//   - An entry whose owner is `removed` is dead: its target is the
//     stand-in that the edits name, for good (blocked entries call another).
//     Removal leaves it in its leaf until dead entries make up a quarter of
//     the leaf (and are more than one); then erase() copies the leaf without
//     any of them. An insert into the leaf leaves them out of its copy too
//     (so a leaf that splits holds none), unless that would leave a leaf
//     below the root with fewer than `fewest` entries. So a leaf holds one
//     dead entry at most or fewer than a quarter of its entries (one at most
//     in a leaf of eight or fewer; a root leaf of one to four entries may
//     hold a dead one), but where erase() found no memory and where a join
//     shared out a neighbour's dead entries unevenly, until the next removal
//     there.
//   - All leaves are at height 0 and the root at `height`; an inner node
//     holds, for each child, the child and the key of the child's first
//     entry.
//   - Every node but the root holds at least `fewest` and at most `most`
//     entries, dead ones included; the root of a tree of height > 0 has two
//     children or more; an empty tree has no root. So the height is
//     O(log n).
//   - A change allocates every node it makes before it touches anything; if
//     one allocation fails, it frees those it made and leaves the tree as it
//     was.
//   - A change hands back the nodes it replaced, chained through
//     `next_retired`, for the caller to retire; nodes it made start with
//     `birth` 0, for the caller to stamp.
//   - A node's arrays have room for `capacity` entries, `count` of them in
//     use: the capacity is the count rounded up to a power of two, at least
//     4, so that a node that no routing can reach any more can be filled
//     again by a later change of a similar count (see `spares`) instead of
//     being freed.

#ifndef LUMO_DETAIL_DESTINATION_TREE_HPP
#define LUMO_DETAIL_DESTINATION_TREE_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace lumo::detail {

// Where an entry goes: `priority` first, larger first, then `order`,
// smaller first.
struct tree_key {
  unsigned int priority;
  std::uint64_t order;
};

inline bool goes_before(const tree_key& a, const tree_key& b) noexcept {
  return a.priority > b.priority || (a.priority == b.priority && a.order < b.order);
}

// `Target` is what routing calls through a pointer; `Owner` has a
// `tree_key key` and a `bool removed`.
template <typename Target, typename Owner>
class destination_tree {
 public:
  static constexpr std::uint32_t most = 64;
  static constexpr std::uint32_t fewest = most / 4;

  // One node, in a single allocation of its header and arrays.
  struct node {
    std::uint64_t birth;       // the epoch of the first tree holding it
    std::uint64_t retired_at;  // the epoch of the first tree without it
    node* next_retired;
    std::uint32_t count;
    std::uint16_t capacity;  // of each array; count <= capacity
    std::uint8_t height;     // 0 for a leaf
    std::uint8_t dead;       // a leaf's dead entries: exact in the current tree's leaves

    // A leaf's arrays.
    std::atomic<Target*>* targets() noexcept { return std::launder(reinterpret_cast<std::atomic<Target*>*>(this + 1)); }
    const std::atomic<Target*>* targets() const noexcept {
      return std::launder(reinterpret_cast<const std::atomic<Target*>*>(this + 1));
    }
    Owner** owners() noexcept { return std::launder(reinterpret_cast<Owner**>(targets() + capacity)); }
    Owner* const* owners() const noexcept {
      return std::launder(reinterpret_cast<Owner* const*>(targets() + capacity));
    }
    // An inner node's arrays.
    node** children() noexcept { return std::launder(reinterpret_cast<node**>(this + 1)); }
    node* const* children() const noexcept { return std::launder(reinterpret_cast<node* const*>(this + 1)); }
    tree_key* keys() noexcept { return std::launder(reinterpret_cast<tree_key*>(children() + capacity)); }
    const tree_key* keys() const noexcept {
      return std::launder(reinterpret_cast<const tree_key*>(children() + capacity));
    }

    tree_key first_key() const noexcept { return height == 0 ? owners()[0]->key : keys()[0]; }
  };
  static_assert(sizeof(node) % alignof(tree_key) == 0, "arrays follow the header");
  static_assert(most <= UINT8_MAX, "counts of dead entries fit the header");

  // Nodes that no routing can reach any more, kept for later changes to
  // fill, so that a run of changes to a router of a steady size allocates
  // tree nodes only now and then, where a change splits or joins nodes that
  // none of them fits: at most `kept` of them. Owns them. Not thread-safe:
  // the router uses it under its writers' lock.
  class spares {
   public:
    static constexpr std::size_t kept = 4;

    spares() noexcept = default;
    spares(const spares&) = delete;
    spares& operator=(const spares&) = delete;
    ~spares() { release(); }

    // Takes out a kept node of `height` whose arrays have room for exactly
    // `capacity` entries, or returns null. O(kept).
    node* take(std::uint32_t height, std::uint32_t capacity) noexcept {
      for (node*& n : nodes_) {
        if (n != nullptr && n->height == height && n->capacity == capacity) {
          return std::exchange(n, nullptr);
        }
      }
      return nullptr;
    }

    // Keeps `n`, which no routing can reach: in a free place if there is
    // one, since take() leaves one where the next change may need what the
    // others hold; else in place of one kept before, which it frees.
    // O(kept).
    void give(node* n) noexcept {
      for (node*& at : nodes_) {
        if (at == nullptr) {
          at = n;
          return;
        }
      }
      node*& at = nodes_[next_];
      next_ = (next_ + 1) % kept;
      free(at);
      at = n;
    }

    // Frees every kept node. O(kept).
    void release() noexcept {
      for (node*& n : nodes_) {
        if (n != nullptr) {
          free(std::exchange(n, nullptr));
        }
      }
    }

   private:
    node* nodes_[kept] = {};
    std::size_t next_ = 0;  // where the next given node goes
  };

  // What one change made and replaced. Made nodes are chained through
  // `next_retired` until the change is kept. Nodes are made from `from`'s
  // when it has one that fits.
  class edit {
   public:
    // `dead` is what mark_dead() points dead entries at: an object of the
    // caller's, since a static one may have a copy in each shared library.
    edit(spares& from, Target* dead) noexcept : spares_(from), dead_(dead) {}
    edit(const edit&) = delete;
    edit& operator=(const edit&) = delete;
    // Gives back what a change that was not kept made: no routing saw it.
    ~edit() {
      while (made_ != nullptr) {
        node* next = made_->next_retired;
        spares_.give(made_);
        made_ = next;
      }
    }
    // Keeps the change: its nodes are the caller's now, born at `birth`.
    // Returns the nodes it replaced, chained through next_retired.
    node* keep(std::uint64_t birth) noexcept {
      while (made_ != nullptr) {
        node* next = made_->next_retired;
        made_->next_retired = nullptr;
        made_->birth = birth;
        made_ = next;
      }
      return std::exchange(replaced_, nullptr);
    }

    // Calls `f(owner)` for each owner that an erase() or insert() left out
    // of the tree: the dead entries of the leaf it copied. Call it once
    // nothing else of the change can fail.
    template <typename F>
    void each_left_out(F f) const {
      for (std::uint32_t i = 0; i < left_out_count_; ++i) {
        f(left_out_[i]);
      }
    }

   private:
    friend class destination_tree;
    spares& spares_;
    Target* dead_;
    node* made_ = nullptr;
    node* replaced_ = nullptr;
    Owner* left_out_[most];  // the dead entries an erase or insert left out
    std::uint32_t left_out_count_ = 0;
  };

  // Frees one node. Never throws.
  static void free(node* n) noexcept { ::operator delete(static_cast<void*>(n)); }

  // Frees every node of the tree under `root`. O(n).
  static void free_all(node* root) noexcept {
    if (root == nullptr) {
      return;
    }
    if (root->height != 0) {
      for (std::uint32_t i = 0; i < root->count; ++i) {
        free_all(root->children()[i]);
      }
    }
    free(root);
  }

  // Chains every node under `root` to `to`, through next_retired. O(n/most).
  static void replace_all(node* root, node*& to) noexcept {
    if (root == nullptr) {
      return;
    }
    if (root->height != 0) {
      for (std::uint32_t i = 0; i < root->count; ++i) {
        replace_all(root->children()[i], to);
      }
    }
    root->next_retired = to;
    to = root;
  }

  // Calls `f(target)` for every target in order, until it returns true;
  // returns whether one did.
  template <typename F>
  static bool visit(const node* n, F& f) {
    if (n->height == 0) {
      const std::atomic<Target*>* p = n->targets();
      const std::atomic<Target*>* const last = p + n->count;
      for (; p != last; ++p) {
        if (f(p->load(std::memory_order_relaxed))) {
          return true;
        }
      }
      return false;
    }
    for (std::uint32_t i = 0; i < n->count; ++i) {
      if (visit(n->children()[i], f)) {
        return true;
      }
    }
    return false;
  }

  // Calls `f(owner, target)` for every entry in order.
  template <typename F>
  static void each(node* n, F& f) noexcept {
    if (n == nullptr) {
      return;
    }
    if (n->height == 0) {
      for (std::uint32_t i = 0; i < n->count; ++i) {
        f(n->owners()[i], n->targets()[i]);
      }
      return;
    }
    for (std::uint32_t i = 0; i < n->count; ++i) {
      each(n->children()[i], f);
    }
  }

  // The target slot of `owner` in the tree under `root`, or null when the
  // tree does not hold it. O(log n).
  static std::atomic<Target*>* find(node* root, const Owner* owner) noexcept {
    if (root == nullptr) {
      return nullptr;
    }
    node* const n = leaf_for(root, owner);
    const std::uint32_t at = position_of(n, owner);
    return at < n->count ? &n->targets()[at] : nullptr;
  }

  // The root of a tree that holds what `root`'s holds and `owner`, whose
  // key goes after every key in it of the same priority, calling `target`,
  // but the dead entries of the leaf it goes into when that has any and
  // keeps `fewest` entries without them (see edit::each_left_out).
  // O(most log n). Strong guarantee: throws std::bad_alloc having made
  // nothing.
  static node* insert(node* root, Owner* owner, Target* target, edit& e) {
    if (root == nullptr) {
      node* leaf = make(e, 0, 1);
      leaf->owners()[0] = owner;
      leaf->targets()[0].store(target, std::memory_order_relaxed);
      return leaf;
    }
    pair made = insert_into(root, owner, target, e, true);
    if (made.right == nullptr) {
      return made.left;
    }
    node* top = make(e, root->height + 1, 2);
    set_child(top, 0, made.left);
    set_child(top, 1, made.right);
    return top;
  }

  // Points the target of `owner`, which the tree under `root` must hold and
  // which has just been removed, in place at the stand-in that `e` names,
  // which later edits must name too, and counts it dead in its leaf, which
  // it returns. O(log n).
  static node* mark_dead(node* root, const Owner* owner, const edit& e) noexcept {
    node* const n = leaf_for(root, owner);
    Owner* const* owners = n->owners();
    // The leaf holds it: the scan needs no bound.
    std::uint32_t at = 0;
    while (owners[at] != owner) {
      ++at;
    }
    n->targets()[at].store(e.dead_, std::memory_order_relaxed);
    ++n->dead;
    return n;
  }

  // Whether leaf `n` holds more dead entries than routing should step over:
  // a quarter of its entries, and more than one. Each costs every routing a
  // call that does nothing, so routing calls at most a third more than it
  // would without them, or one more in a leaf of four or fewer; the copy
  // that takes them out, of up to `most` entries, then comes once per a
  // quarter of the leaf's removals, which makes a removal's share of it
  // O(1) entries. Adds take them out too, as they copy the leaf anyway.
  static bool crowded(const node* n) noexcept { return n->dead > 1 && n->dead * 4 >= n->count; }

  // The root of a tree that holds what `root`'s holds but `owner`, which it
  // must hold and which must be removed, and but every other dead entry of
  // its leaf (see edit::each_left_out); null when nothing is left.
  // O(most log n). Strong guarantee: throws std::bad_alloc having made
  // nothing.
  static node* erase(node* root, const Owner* owner, edit& e) {
    node* made = erase_from(root, owner, e);
    retire(root, e);
    if (made->count == 0) {
      drop_made(made, e);
      return nullptr;
    }
    // A root of one child gives way to it.
    if (made->height != 0 && made->count == 1) {
      node* only = made->children()[0];
      drop_made(made, e);
      made = only;
    }
    return made;
  }

 private:
  struct pair {
    node* left;
    node* right;  // null unless the node split
  };

  // Every entry's pointers are as large as a void*.
  static_assert(sizeof(std::atomic<Target*>) == sizeof(void*), "targets are plain pointers");
  static std::size_t size_of(std::uint32_t height, std::uint32_t capacity) noexcept {
    return sizeof(node) + capacity * (height == 0 ? 2 * sizeof(void*) : sizeof(void*) + sizeof(tree_key));
  }

  // The capacity of a node of `count` entries: the power of two from 4 up
  // that holds them. Few sizes, so that a spare fits most changes: a change
  // that finds one reuses the node retired a change or two before, still in
  // cache, where a fresh one would be cold memory. At 1,000,000
  // destinations that makes changes about a tenth cheaper than sizes in
  // steps of 16, for less than half of a node left unused.
  static std::uint32_t capacity_for(std::uint32_t count) noexcept {
    if (count <= 4) {
      return 4;
    }
#if defined(__GNUC__)
    return std::uint32_t{1} << (32 - __builtin_clz(count - 1));
#else
    std::uint32_t capacity = 8;
    while (capacity < count) {
      capacity *= 2;
    }
    return capacity;
#endif
  }

  static node* make(edit& e, std::uint32_t height, std::uint32_t count) {
    const std::uint32_t capacity = capacity_for(count);
    node* n = e.spares_.take(height, capacity);
    if (n == nullptr) {
      void* raw = ::operator new(size_of(height, capacity));
      n = ::new (raw)
          node{0, 0, nullptr, 0, static_cast<std::uint16_t>(capacity), static_cast<std::uint8_t>(height), 0};
      if constexpr (!std::is_trivially_default_constructible_v<std::atomic<Target*>>) {
        if (height == 0) {
          // Made once for every entry a later fill may use, and written
          // before any is read: left without a value. Where that takes no
          // code, the allocation alone made them.
          for (std::uint32_t i = 0; i < capacity; ++i) {
            ::new (static_cast<void*>(n->targets() + i)) std::atomic<Target*>;
          }
        }
      }
    }
    n->birth = 0;
    n->retired_at = 0;
    n->count = count;
    n->dead = 0;
    n->next_retired = e.made_;
    e.made_ = n;
    return n;
  }

  // Takes back a node this edit made and no longer needs.
  static void drop_made(node* n, edit& e) noexcept {
    node** link = &e.made_;
    while (*link != n) {
      link = &(*link)->next_retired;
    }
    *link = n->next_retired;
    e.spares_.give(n);
  }

  static void retire(node* n, edit& e) noexcept {
    n->next_retired = e.replaced_;
    e.replaced_ = n;
  }

  static void set_child(node* n, std::uint32_t i, node* child) noexcept {
    n->children()[i] = child;
    n->keys()[i] = child->first_key();
  }

  // Copies entry `from_index` of `from` to entry `to_index` of `to`, nodes of
  // the same height.
  static void copy_entry(const node* from, std::uint32_t from_index, node* to, std::uint32_t to_index) noexcept {
    if (from->height == 0) {
      to->owners()[to_index] = from->owners()[from_index];
      to->targets()[to_index].store(from->targets()[from_index].load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
    } else {
      to->children()[to_index] = from->children()[from_index];
      to->keys()[to_index] = from->keys()[from_index];
    }
  }

  // The child of inner node `n` whose keys `key` falls among: the last
  // whose first key does not go after it, or the first. O(log most).
  static std::uint32_t child_for(const node* n, const tree_key& key) noexcept {
    const tree_key* keys = n->keys();
    std::uint32_t lo = 1;
    std::uint32_t hi = n->count;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (goes_before(key, keys[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo - 1;
  }

  // The leaf of the tree under `root`, which must not be empty, where
  // `owner`'s key is or would go. O(log n).
  static node* leaf_for(node* root, const Owner* owner) noexcept {
    node* n = root;
    while (n->height != 0) {
      n = n->children()[child_for(n, owner->key)];
    }
    return n;
  }

  // The entry of leaf `n` that `owner` owns, or `n->count`. O(most), but it
  // reads only the leaf's owner pointers, front to back: a search by key
  // would wait on one owner's memory per probe.
  static std::uint32_t position_of(const node* n, const Owner* owner) noexcept {
    Owner* const* owners = n->owners();
    std::uint32_t i = 0;
    while (i < n->count && owners[i] != owner) {
      ++i;
    }
    return i;
  }

  // Whether entry `i` of leaf `n` is dead, given what mark_dead() points
  // dead entries at: only entries that call it cost a look at their owner.
  static bool dead_at(const node* n, std::uint32_t i, const Target* dead) noexcept {
    return n->targets()[i].load(std::memory_order_relaxed) == dead && n->owners()[i]->removed;
  }

  // A node of `n`'s height holding entries [first, first + count) of the
  // sequence made of `n`'s entries with `at` replaced by `with` (none when
  // `with` is empty, one or two).
  struct patch {
    std::uint32_t at;
    std::uint32_t removed;  // entries of `n` taken out at `at`: 0 or 1 (2 for a merge)
    const node* with[2];
    std::uint32_t with_count;
    // A leaf entry put in at `at`, when with_count is 0 and this is set.
    Owner* owner;
    Target* target;
  };

  static std::uint32_t patched_count(const node* n, const patch& p) noexcept {
    const std::uint32_t added = n->height == 0 ? (p.owner != nullptr ? 1 : 0) : p.with_count;
    return n->count - p.removed + added;
  }

  static void fill(const node* n, const patch& p, node* to, std::uint32_t first) noexcept {
    std::uint32_t out = 0;
    std::uint32_t index = 0;  // in the patched sequence
    auto put = [&](auto&& write) {
      if (index >= first && out < to->count) {
        write(out++);
      }
      ++index;
    };
    for (std::uint32_t i = 0; i <= n->count; ++i) {
      if (i == p.at) {
        if (n->height == 0) {
          if (p.owner != nullptr) {
            put([&](std::uint32_t o) {
              to->owners()[o] = p.owner;
              to->targets()[o].store(p.target, std::memory_order_relaxed);
            });
          }
        } else {
          for (std::uint32_t w = 0; w < p.with_count; ++w) {
            put([&](std::uint32_t o) { set_child(to, o, const_cast<node*>(p.with[w])); });
          }
        }
      }
      if (i == n->count) {
        break;
      }
      if (i >= p.at && i < p.at + p.removed) {
        continue;
      }
      put([&](std::uint32_t o) { copy_entry(n, i, to, o); });
    }
  }

  // Copies `count` targets. Under the writers' lock, which is the only
  // place targets are written, so the source holds settled values that
  // routings only read, and no routing reads `to` yet: a plain copy of the
  // bytes races with nothing. This runs over a leaf on every add.
  static void copy_targets(const std::atomic<Target*>* from, std::uint32_t count, std::atomic<Target*>* to) noexcept {
    if constexpr (std::is_trivially_copyable_v<std::atomic<Target*>>) {
      if (count != 0) {
        std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), count * sizeof(*from));
      }
      return;
    }
    // Four at a time, which compilers do not do on their own with atomic
    // accesses.
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
      Target* const a = from[i].load(std::memory_order_relaxed);
      Target* const b = from[i + 1].load(std::memory_order_relaxed);
      Target* const c = from[i + 2].load(std::memory_order_relaxed);
      Target* const d = from[i + 3].load(std::memory_order_relaxed);
      to[i].store(a, std::memory_order_relaxed);
      to[i + 1].store(b, std::memory_order_relaxed);
      to[i + 2].store(c, std::memory_order_relaxed);
      to[i + 3].store(d, std::memory_order_relaxed);
    }
    for (; i < count; ++i) {
      to[i].store(from[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  }

  // fill(n, p, to, 0) for a `to` that takes every entry, without the
  // bookkeeping that a split needs: the common case, run on every change.
  // Copies runs of entries, each array on its own.
  static void fill_all(const node* n, const patch& p, node* to) noexcept {
    const std::uint32_t resume = p.at + p.removed;
    const std::uint32_t tail = n->count - resume;
    if (n->height == 0) {
      const std::uint32_t added = p.owner != nullptr ? 1 : 0;
      Owner* const* from_owners = n->owners();
      std::copy(from_owners, from_owners + p.at, to->owners());
      std::copy(from_owners + resume, from_owners + n->count, to->owners() + p.at + added);
      copy_targets(n->targets(), p.at, to->targets());
      copy_targets(n->targets() + resume, tail, to->targets() + p.at + added);
      if (added != 0) {
        to->owners()[p.at] = p.owner;
        to->targets()[p.at].store(p.target, std::memory_order_relaxed);
      }
      return;
    }
    node* const* from_children = n->children();
    const tree_key* from_keys = n->keys();
    const std::uint32_t after = p.at + p.with_count;
    std::copy(from_children, from_children + p.at, to->children());
    std::copy(from_keys, from_keys + p.at, to->keys());
    std::copy(from_children + resume, from_children + n->count, to->children() + after);
    std::copy(from_keys + resume, from_keys + n->count, to->keys() + after);
    for (std::uint32_t w = 0; w < p.with_count; ++w) {
      set_child(to, p.at + w, const_cast<node*>(p.with[w]));
    }
  }

  // `n` with patch `p`, as one node, or two halves when it grew past `most`.
  // Dead entries go along: a patch never takes one out, and puts in only
  // live ones.
  static pair patched(const node* n, const patch& p, edit& e) {
    const std::uint32_t total = patched_count(n, p);
    if (total <= most) {
      node* one = make(e, n->height, total);
      fill_all(n, p, one);
      one->dead = n->dead;
      return {one, nullptr};
    }
    const std::uint32_t half = total / 2;
    node* left = make(e, n->height, half);
    node* right = make(e, n->height, total - half);
    fill(n, p, left, 0);
    fill(n, p, right, half);
    count_dead(left, e.dead_);
    count_dead(right, e.dead_);
    return {left, right};
  }

  // Counts the dead entries of `n`, a leaf or an inner node (which has
  // none). O(most).
  static void count_dead(node* n, const Target* dead) noexcept {
    std::uint32_t found = 0;
    if (n->height == 0) {
      for (std::uint32_t i = 0; i < n->count; ++i) {
        found += dead_at(n, i, dead) ? 1 : 0;
      }
    }
    n->dead = static_cast<std::uint8_t>(found);
  }

  // Leaf `n`, of the current tree, without its dead entries, which it notes
  // in `e`, and with `added` and its target put in before entry `at` when
  // `added` is set. O(most).
  static node* compacted(const node* n, edit& e, std::uint32_t at = 0, Owner* added = nullptr,
                         Target* target = nullptr) {
    // The current tree's leaves count their dead entries exactly: each
    // removal counts its own there, and copies carry or recount the count.
    const std::uint32_t live = n->count - n->dead + (added != nullptr ? 1 : 0);
    node* to = make(e, 0, live);
    Owner* const* from_owners = n->owners();
    const std::atomic<Target*>* from_targets = n->targets();
    Owner** owners = to->owners();
    std::atomic<Target*>* targets = to->targets();
    std::uint32_t o = 0;
    std::uint32_t gone = 0;
    auto put = [&](Owner* owner, Target* t) {
      if (o < live) {
        owners[o] = owner;
        targets[o++].store(t, std::memory_order_relaxed);
      }
    };
    for (std::uint32_t i = 0; i < n->count; ++i) {
      if (i == at && added != nullptr) {
        put(added, target);
      }
      Owner* const owner = from_owners[i];
      if (dead_at(n, i, e.dead_)) {
        e.left_out_[gone++] = owner;
      } else {
        put(owner, from_targets[i].load(std::memory_order_relaxed));
      }
    }
    if (at == n->count && added != nullptr) {
      put(added, target);
    }
    e.left_out_count_ = gone;
    return to;
  }

  // The first entry of leaf `n` of a priority lower than `priority`, or of
  // inner node `n` the last child whose first entry is of `priority` or
  // higher (or the first): where an entry of `priority` goes after every
  // other of that priority. O(log most).
  static std::uint32_t place_after(const node* n, unsigned int priority) noexcept {
    std::uint32_t lo = n->height == 0 ? 0 : 1;
    std::uint32_t hi = n->count;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const unsigned int at = n->height == 0 ? n->owners()[mid]->key.priority : n->keys()[mid].priority;
      if (at >= priority) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return n->height == 0 ? lo : lo - 1;
  }

  // A leaf with the entries of leaf `n` and `owner` and `target` at `at`:
  // patched() for the change that nearly every add makes.
  static node* inserted(const node* n, std::uint32_t at, Owner* owner, Target* target, edit& e) {
    node* to = make(e, 0, n->count + 1);
    Owner* const* from_owners = n->owners();
    std::copy(from_owners, from_owners + at, to->owners());
    std::copy(from_owners + at, from_owners + n->count, to->owners() + at + 1);
    copy_targets(n->targets(), at, to->targets());
    copy_targets(n->targets() + at, n->count - at, to->targets() + at + 1);
    to->owners()[at] = owner;
    to->targets()[at].store(target, std::memory_order_relaxed);
    to->dead = n->dead;
    return to;
  }

  // `root`: whether `n` is the root, which alone may hold fewer than
  // `fewest` entries.
  static pair insert_into(node* n, Owner* owner, Target* target, edit& e, bool root) {
    patch p{};
    if (n->height == 0) {
      p.at = place_after(n, owner->key.priority);
      // Without its dead entries, unless that leaves a leaf below the root
      // too small; a full leaf always leaves enough.
      if (n->dead != 0 && (root || n->count - n->dead + 1 >= fewest)) {
        node* const made = compacted(n, e, p.at, owner, target);
        retire(n, e);
        return {made, nullptr};
      }
      if (n->count < most) {
        node* const made = inserted(n, p.at, owner, target, e);
        retire(n, e);
        return {made, nullptr};
      }
      p.owner = owner;
      p.target = target;
    } else {
      const std::uint32_t c = place_after(n, owner->key.priority);
      const pair below = insert_into(n->children()[c], owner, target, e, false);
      p.at = c;
      p.removed = 1;
      p.with[0] = below.left;
      p.with[1] = below.right;
      p.with_count = below.right != nullptr ? 2 : 1;
    }
    const pair made = patched(n, p, e);
    retire(n, e);
    return made;
  }

  // `n` without `owner` and the other dead entries of its leaf; may hold
  // fewer than `fewest` entries, or none.
  static node* erase_from(node* n, const Owner* owner, edit& e) {
    patch p{};
    if (n->height == 0) {
      return compacted(n, e);
    }
    const std::uint32_t c = child_for(n, owner->key);
    node* const child = n->children()[c];
    node* below = erase_from(child, owner, e);
    retire(child, e);
    if (below->count >= fewest || n->count == 1) {
      p.at = c;
      p.removed = 1;
      p.with[0] = below;
      p.with_count = 1;
      if (below->count == 0) {
        drop_made(below, e);
        p.with_count = 0;
      }
      return patched(n, p, e).left;
    }
    // Too small: merged with a neighbour, or the two share out their
    // entries evenly.
    const std::uint32_t s = c + 1 < n->count ? c + 1 : c - 1;
    node* const sibling = n->children()[s];
    const std::uint32_t first = s < c ? s : c;
    const node* ordered[2] = {s < c ? static_cast<const node*>(sibling) : below,
                              s < c ? static_cast<const node*>(below) : sibling};
    const pair joined = join(ordered[0], ordered[1], e);
    retire(sibling, e);
    drop_made(below, e);
    p.at = first;
    p.removed = 2;
    p.with[0] = joined.left;
    p.with[1] = joined.right;
    p.with_count = joined.right != nullptr ? 2 : 1;
    return patched(n, p, e).left;
  }

  // The entries of `a` then `b`, nodes of one height, in one node, or in two
  // of nearly equal size when they do not fit in one.
  static pair join(const node* a, const node* b, edit& e) {
    const std::uint32_t total = a->count + b->count;
    const std::uint32_t parts = total <= most ? 1 : 2;
    const std::uint32_t left_count = parts == 1 ? total : total / 2;
    node* left = make(e, a->height, left_count);
    node* right = parts == 2 ? make(e, a->height, total - left_count) : nullptr;
    for (std::uint32_t i = 0; i < total; ++i) {
      const node* from = i < a->count ? a : b;
      const std::uint32_t from_index = i < a->count ? i : i - a->count;
      if (i < left_count) {
        copy_entry(from, from_index, left, i);
      } else {
        copy_entry(from, from_index, right, i - left_count);
      }
    }
    count_dead(left, e.dead_);
    if (right != nullptr) {
      count_dead(right, e.dead_);
    }
    return {left, right};
  }
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_DESTINATION_TREE_HPP
