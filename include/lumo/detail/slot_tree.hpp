// SPDX-License-Identifier: MIT
// ordered_router<T>'s storage: its slots in a B+-tree whose leaves, linked
// in visiting order, hold the slots themselves, and, once the tree has had
// more than one leaf, an index from each findable slot's id to its
// priority, which with the id is the slot's key.
//
// Invariants:
//   - slots are in key order: non-increasing priority, then increasing id.
//     Ids grow in the order destinations are added, so equal priorities
//     keep the order of adding. Every leaf is at depth `height_`;
//   - an inner node's keys[i], for i >= 1, is no greater than any key under
//     children[i] and greater than every key under children[i - 1]; keys[0]
//     means nothing;
//   - every node but the root holds at least `fewest` and at most `most`
//     entries; a root that is an inner node has two children or more. So the
//     height is O(log n);
//   - every leaf but a root leaf has room for `most` slots; the root leaf of
//     a one-leaf tree grows from 4 slots as a vector does, and stays, empty,
//     once its last slot is taken out;
//   - nodes freed by merges wait, with those reserve() made, in `spare`
//     lists for later splits, so that the room the tree has never shrinks
//     until it is released;
//   - a slot keeps its id when it is marked (left in place for routing to
//     skip), and its `marked` flag is set; find() no longer finds it;
//   - while `indexed_` is false the index is empty and the tree is one
//     leaf, which find() scans; reserve_insert() or reserve() builds the
//     index before a split. Once built, the index holds the id and priority
//     of every slot that is not marked, until the tree is released;
//   - a slot that was never shared with a copy owns its destination alone
//     and holds it directly (`shared` clear); copying the tree first gives
//     every such slot a count of its shares, which then holds the
//     destination, so that each share is counted;
//   - insert() and take() allocate nothing and never throw: reserve_insert()
//     or reserve() first makes the nodes an insert may need.

#ifndef LUMO_DETAIL_SLOT_TREE_HPP
#define LUMO_DETAIL_SLOT_TREE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/block_cache.hpp"
#include "lumo/detail/handle.hpp"
#include "lumo/detail/id_index.hpp"
#include "lumo/detail/slot.hpp"

namespace lumo::detail {

// `Most` is the most slots a leaf holds and the most children an inner
// node has; tests make it small to split and merge at a few dozen slots.
template <typename T, std::uint32_t Most = 64>
class slot_tree {
  static_assert(Most >= 8 && Most <= 1024, "a node holds 8 to 1024 entries");

 public:
  static constexpr std::uint32_t most = Most;
  static constexpr std::uint32_t fewest = most / 4;

 private:
  struct key {
    unsigned int priority;
    std::uint64_t id;
  };
  static bool before(const key& a, const key& b) noexcept {
    return a.priority > b.priority || (a.priority == b.priority && a.id < b.id);
  }
  // The shares of a destination that copies of a tree hold, and the
  // destination.
  struct share_count {
    destination<T>* dest;
    int shares;
  };

  // One slot as a leaf holds it: a slot's fields as plain data, so that
  // leaves move them with memmove, in 32 bytes. It holds its destination
  // alone, or, when `shared` is set, a share counted in `held`.
  struct entry {
    destination<T>* target;  // first, for routing
    void* held;              // a destination<T>, or a `share_count` when shared
    destination_id id;
    unsigned int priority;
    std::uint16_t marked;
    std::uint16_t shared;

    destination<T>* dest() const noexcept {
      return shared != 0 ? static_cast<share_count*>(held)->dest : static_cast<destination<T>*>(held);
    }
  };
  static_assert(std::is_trivially_copyable_v<entry>, "leaves move entries as bytes");

  static key key_of(const entry& e) noexcept { return {e.priority, e.id.value()}; }

  // A leaf: this header, then room for `room` entries, of which the first
  // `count` are in use.
  struct leaf {
    leaf* next;
    std::uint32_t count;
    std::uint32_t room;
    entry* entries() noexcept { return reinterpret_cast<entry*>(this + 1); }
    const entry* entries() const noexcept { return reinterpret_cast<const entry*>(this + 1); }
  };
  static_assert(sizeof(leaf) % alignof(entry) == 0, "entries follow the leaf header");

  struct inner {
    std::uint32_t count;
    key keys[most];
    void* children[most];
    inner* level_next;  // the next node of its level, while a copy is built
  };

  // Where a descent went: the inner nodes from the root down, and which
  // child it took in each.
  struct path {
    inner* nodes[32];
    std::uint32_t taken[32];
  };

 public:
  // A slot's place: its leaf and index.
  struct position {
    leaf* in;
    std::uint32_t at;
    friend bool operator==(const position& a, const position& b) noexcept { return a.in == b.in && a.at == b.at; }
    friend bool operator!=(const position& a, const position& b) noexcept { return !(a == b); }
  };
  static constexpr position npos{nullptr, 0};

  // A share taken out of the tree: releasing it, when it goes, deletes the
  // destination if it was the last one.
  class share_taken {
   public:
    explicit share_taken(const entry& e) noexcept : held_(e.held), shared_(e.shared != 0) {}
    share_taken(share_taken&& other) noexcept
        : held_(std::exchange(other.held_, nullptr)), shared_(std::exchange(other.shared_, false)) {}
    share_taken(const share_taken&) = delete;
    share_taken& operator=(const share_taken&) = delete;
    share_taken& operator=(share_taken&&) = delete;
    ~share_taken() { release(held_, shared_); }

   private:
    void* held_;
    bool shared_;
  };

  // A slot to insert() for a new destination of priority `p`: it will own
  // its destination alone, so it needs no count until the tree is copied.
  // insert() takes only such slots.
  static slot<T> fresh_slot(unsigned int p, destination_id id) noexcept {
    return {destination_handle<T>(nullptr, nullptr, p, adopt_share), id, nullptr};
  }

  slot_tree() noexcept = default;

  // A copy of `other`'s slots, marked ones included, in full leaves: O(n).
  // Strong guarantee.
  slot_tree(const slot_tree& other) : slot_tree(other, 0) {}

  // The same, with a root leaf that has room for `room` slots when the copy
  // has only one leaf. Strong guarantee.
  slot_tree(const slot_tree& other, std::size_t room) : slot_tree() {
    // Delegating first makes this a whole object, whose destructor frees
    // what was made if something below throws.
    other.count_shares();
    const std::size_t n = other.size_;
    if (n > most) {
      id_index index(other.index_);
      index.reserve(room);
      index_.swap(index);
      indexed_ = true;
    }
    if (n == 0 && room == 0) {
      return;
    }
    if (n <= most) {
      const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(most, std::max<std::size_t>(n, room)));
      leaf* l = make_leaf(std::max<std::uint32_t>(wanted, 4));
      root_ = l;
      first_ = n == 0 ? nullptr : l;
      leaves_ = 1;
      other.each_const([l](const entry& e) { ::new (static_cast<void*>(l->entries() + l->count++)) entry(share(e)); });
      size_ = n;
      return;
    }
    // Every node is made before any share is taken, so that a failure
    // leaves nothing to undo but the nodes, which the destructor frees.
    const std::size_t leaves = (n + most - 1) / most;
    std::size_t inners = 0;
    for (std::size_t level = leaves; level > 1; level = (level + most - 1) / most) {
      inners += (level + most - 1) / most;
    }
    stock(leaves, inners);
    build(other, n, leaves);
  }

  slot_tree(slot_tree&& other) noexcept { swap(other); }
  slot_tree& operator=(const slot_tree&) = delete;
  slot_tree& operator=(slot_tree&&) = delete;

  // Releases the shares the slots hold, first slot first, and frees every
  // node.
  ~slot_tree() { free_nodes(); }

  void swap(slot_tree& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(first_, other.first_);
    std::swap(height_, other.height_);
    std::swap(size_, other.size_);
    std::swap(leaves_, other.leaves_);
    std::swap(inners_, other.inners_);
    std::swap(spare_leaves_, other.spare_leaves_);
    std::swap(spare_inners_, other.spare_inners_);
    std::swap(spare_leaf_count_, other.spare_leaf_count_);
    std::swap(spare_inner_count_, other.spare_inner_count_);
    std::swap(indexed_, other.indexed_);
    index_.swap(other.index_);
  }

  // Slots held, marked ones included.
  std::size_t size() const noexcept { return size_; }

  // How many slots the tree can hold with the nodes it has, for certain,
  // whatever their keys: beyond one leaf, what reserve() stocked; and no
  // more than the index has room for.
  std::size_t capacity() const noexcept {
    std::size_t held = size_;
    if (height_ == 0 && root_ != nullptr) {
      held = std::max<std::size_t>(held, static_cast<leaf*>(root_)->room);
    }
    if (!indexed_) {
      // A split would build the index.
      return held;
    }
    // The largest k for which the spare nodes cover k more inserts.
    std::size_t lo = 0;
    std::size_t hi = spare_leaf_count_ * most + 1;
    while (lo + 1 < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (covered(mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return std::min(std::max(held, size_ + lo), size_ + index_.room());
  }

  // What a routing that reads the slots holds on to: null when there are
  // none.
  const void* first() const noexcept { return first_; }

  // Offers `element` to each slot in order until one stops it.
  bool route(const T& element) const {
    const leaf* l = first_;
    if (l == nullptr) {
      return false;
    }
    do {
      const entry* p = l->entries();
      const entry* const last = p + l->count;
      for (; p != last; ++p) {
        if (p->target->distribute(element)) {
          return true;
        }
      }
      l = l->next;
    } while (l != nullptr);
    return false;
  }

  // The position of the slot named `id`, unless it is marked, or npos.
  // O(log n) expected.
  position find(destination_id id) const noexcept {
    if (height_ == 0) {
      return root_ == nullptr ? npos : scan(static_cast<leaf*>(root_), id);
    }
    const std::uint64_t priority = index_.find(id.value());
    if (priority == id_index::absent) {
      return npos;
    }
    return scan(descend({static_cast<unsigned int>(priority), id.value()}, nullptr), id);
  }

  // What routing calls for the slot at `p`: its destination, or a stand-in.
  destination<T>*& target(position p) noexcept { return p.in->entries()[p.at].target; }
  destination<T>* target(position p) const noexcept { return p.in->entries()[p.at].target; }
  destination<T>* destination_of(position p) const noexcept { return p.in->entries()[p.at].dest(); }
  destination_id id_of(position p) const noexcept { return p.in->entries()[p.at].id; }

  // Makes room for `n` slots: in the root leaf while one leaf holds them,
  // else by stocking spare nodes for what inserting up to `n` slots may
  // split, whatever their keys. Strong guarantee.
  void reserve(std::size_t n, bool) {
    if (indexed_ || n > most) {
      index_for(n);
    }
    if (n <= size_) {
      return;
    }
    if (height_ == 0 && n <= most) {
      grow_root(static_cast<std::uint32_t>(n));
      return;
    }
    const spares need = needed(n - size_);
    stock(need.leaves, need.inners);
  }

  // Makes what inserting a slot needs: room in the index, a root leaf with
  // room, or the nodes a split would take. O(1) amortised. Strong
  // guarantee.
  void reserve_insert(const slot<T>& s) {
    if (indexed_) {
      index_.reserve(index_.size() + 1);
      index_.prefetch(s.id.value());
    }
    if (root_ == nullptr) {
      grow_root(4);
      return;
    }
    if (height_ == 0) {
      leaf* l = static_cast<leaf*>(root_);
      if (l->count < l->room) {
        return;
      }
      if (l->room < most) {
        grow_root(std::min(most, 2 * l->room));
        return;
      }
      // The split makes a tree that finds its slots through the index.
      index_for(size_ + 1);
      stock(1, 1);
      return;
    }
    // Enough for a split on every level and a new root, whichever leaf the
    // slot goes to: cheaper than finding out, and kept for the next split.
    stock(1, height_ + 1);
  }

  // The room a copy made for one more insert() needs.
  std::size_t room_for_insert() const noexcept { return size_ + 1; }

  // Adds `s`, made by fresh_slot(), after every slot of a higher or equal
  // priority, taking over its destination: O(log n) to find its place, then
  // a move of at most `most` slots and of `most` children on each level
  // that splits. reserve_insert() made what it needs.
  void insert(slot<T>&& s) noexcept {
    const entry e{s.target, std::exchange(s.handle.dest, nullptr), s.id, s.handle.priority, 0, 0};
    const key k = key_of(e);
    if (size_++ == 0) {
      // An empty tree is one leaf, kept for its room.
      first_ = static_cast<leaf*>(root_);
    }
    place(e, k);
    // Last, so that the entry reserve_insert() asked the cache for had time
    // to come.
    if (indexed_) {
      index_.insert(k.id, k.priority);
    }
  }

 private:
  // insert()'s work in the tree.
  void place(const entry& e, const key& k) noexcept {
    path p;
    leaf* l = descend(k, p);
    const std::uint32_t at = upper_bound(l, k);
    if (l->count < l->room) {
      put(l, at, e);
      return;
    }
    // Splits the leaf, and each full inner node above it, in halves.
    leaf* right = take_spare_leaf();
    const std::uint32_t cut = most / 2;
    move_slots(l, cut, right, 0, most - cut);
    right->next = l->next;
    l->next = right;
    if (at <= cut) {
      put(l, at, e);
    } else {
      put(right, at - cut, e);
    }
    key up = key_of(right->entries()[0]);
    void* child = right;
    for (std::size_t d = height_; d > 0; --d) {
      inner* n = p.nodes[d - 1];
      const std::uint32_t j = p.taken[d - 1] + 1;
      if (n->count < most) {
        open(n, j, up, child);
        return;
      }
      inner* split = take_spare_inner();
      const std::uint32_t half = most / 2;
      split->count = most - half;
      std::copy(n->keys + half, n->keys + most, split->keys);
      std::copy(n->children + half, n->children + most, split->children);
      n->count = half;
      if (j <= half) {
        open(n, j, up, child);
      } else {
        open(split, j - half, up, child);
      }
      up = split->keys[0];
      child = split;
    }
    inner* top = take_spare_inner();
    top->count = 2;
    top->children[0] = root_;
    top->children[1] = child;
    top->keys[1] = up;
    root_ = top;
    ++height_;
  }

 public:
  // Takes the slot at `p` out and returns its share, so that the caller
  // decides when it is released: O(log n), then a move of at most `most`
  // slots, and of `most` children on each level that merges.
  share_taken take(position p) noexcept {
    leaf* l = p.in;
    const entry& e = l->entries()[p.at];
    const key k = key_of(e);
    if (indexed_ && e.marked == 0) {
      index_.erase(k.id);
    }
    --size_;
    share_taken taken(e);
    if (height_ == 0 || l->count > fewest) {
      // No sibling to borrow from or merge with: the key above the leaf may
      // stay, as a lower bound is all it needs to be.
      remove_slot(l, p.at);
    } else {
      path route_taken;
      descend(k, route_taken);
      remove_slot(l, p.at);
      rebalance(l, route_taken);
    }
    if (size_ == 0) {
      first_ = nullptr;
    }
    return taken;
  }

  // Leaves the slot at `p` in place, to be skipped by routing and found no
  // more; take() it out once no routing reads the tree.
  void mark(position p) noexcept {
    if (indexed_) {
      index_.erase(id_of(p).value());
    }
    entry& e = p.in->entries()[p.at];
    e.marked = 1;
    e.target = &removed_destination<T>::instance;
  }

  // The position of some marked slot, or npos. O(n).
  position find_marked() const noexcept {
    for (leaf* l = first_; l != nullptr; l = l->next) {
      for (std::uint32_t i = 0; i < l->count; ++i) {
        if (l->entries()[i].marked != 0) {
          return {l, i};
        }
      }
    }
    return npos;
  }

  // Calls `f(destination<T>*& target, destination_id id)` for every slot,
  // marked ones included, in visiting order.
  template <typename F>
  void each(F f) noexcept {
    for (leaf* l = first_; l != nullptr; l = l->next) {
      for (std::uint32_t i = 0; i < l->count; ++i) {
        f(l->entries()[i].target, l->entries()[i].id);
      }
    }
  }

  // The first invariant above that does not hold, or null: O(n), for tests.
  const char* broken() const noexcept {
    if (root_ == nullptr) {
      return size_ == 0 && first_ == nullptr && height_ == 0 ? nullptr : "an empty tree holds something";
    }
    if ((size_ == 0) != (first_ == nullptr)) {
      return "first_ is not null exactly when the tree is empty";
    }
    walk w;
    const char* why = walk_node(root_, height_, true, nullptr, nullptr, w);
    if (why != nullptr) {
      return why;
    }
    if (w.slots != size_) {
      return "size_ is not the number of slots";
    }
    if (w.leaves != leaves_ || w.inners != inners_) {
      return "the node counts are wrong";
    }
    if (!indexed_ && (height_ != 0 || index_.size() != 0)) {
      return "a tree of more than one leaf has no index, or an unbuilt index holds ids";
    }
    if (indexed_ && w.findable != index_.size()) {
      return "the index holds ids of no slot";
    }
    if (w.last_leaf != nullptr && w.last_leaf->next != nullptr) {
      return "the last leaf links on";
    }
    std::size_t counted = 0;
    for (const leaf* l = spare_leaves_; l != nullptr; l = l->next) {
      ++counted;
    }
    if (counted != spare_leaf_count_) {
      return "the spare leaves are miscounted";
    }
    counted = 0;
    for (const inner* n = spare_inners_; n != nullptr; n = static_cast<const inner*>(n->children[0])) {
      ++counted;
    }
    return counted == spare_inner_count_ ? nullptr : "the spare inner nodes are miscounted";
  }

  // Releases every share, first slot first, and frees every node. A
  // destructor that runs meanwhile finds this tree empty.
  void release_in_order() noexcept {
    slot_tree gone;
    swap(gone);
    gone.free_nodes();
  }

 private:
  // What broken() has seen so far, in key order.
  struct walk {
    std::size_t slots = 0;
    std::size_t leaves = 0;
    std::size_t inners = 0;
    std::size_t findable = 0;
    const leaf* last_leaf = nullptr;
    bool any = false;
    key last{};
  };

  // Checks the subtree under `n`, whose keys must not be before `*low` nor
  // at or after `*high` (null: no bound).
  const char* walk_node(const void* n, std::uint32_t height, bool is_root, const key* low, const key* high,
                        walk& w) const noexcept {
    if (height == 0) {
      const auto* l = static_cast<const leaf*>(n);
      if (w.last_leaf == nullptr ? (first_ != nullptr && l != first_) : w.last_leaf->next != l) {
        return "the leaves are not linked in order";
      }
      w.last_leaf = l;
      ++w.leaves;
      if (l->count > l->room || (!is_root && (l->room != most || l->count < fewest))) {
        return "a leaf holds too few or too many slots";
      }
      for (std::uint32_t i = 0; i < l->count; ++i) {
        const key k = key_of(l->entries()[i]);
        if ((w.any && !before(w.last, k)) || (low != nullptr && before(k, *low)) ||
            (high != nullptr && !before(k, *high))) {
          return "slots are out of key order";
        }
        w.any = true;
        w.last = k;
        ++w.slots;
        const std::uint64_t p = index_.find(k.id);
        if (l->entries()[i].marked != 0) {
          if (p != id_index::absent) {
            return "the index holds a marked slot";
          }
        } else if (indexed_) {
          if (p != k.priority) {
            return "the index misses a slot or holds a wrong priority";
          }
          ++w.findable;
        }
      }
      return nullptr;
    }
    const auto* in = static_cast<const inner*>(n);
    ++w.inners;
    if (in->count > most || in->count < (is_root ? 2 : fewest)) {
      return "an inner node has too few or too many children";
    }
    for (std::uint32_t i = 0; i < in->count; ++i) {
      const key* lo = i == 0 ? low : &in->keys[i];
      const key* hi = i + 1 == in->count ? high : &in->keys[i + 1];
      if (i > 0 &&
          ((low != nullptr && before(in->keys[i], *low)) || (high != nullptr && !before(in->keys[i], *high)))) {
        return "an inner key lies outside its node's range";
      }
      const char* why = walk_node(in->children[i], height - 1, false, lo, hi, w);
      if (why != nullptr) {
        return why;
      }
    }
    return nullptr;
  }

  struct spares {
    std::size_t leaves;
    std::size_t inners;
  };

  template <typename F>
  void each_const(F f) const noexcept {
    for (const leaf* l = first_; l != nullptr; l = l->next) {
      for (std::uint32_t i = 0; i < l->count; ++i) {
        f(l->entries()[i]);
      }
    }
  }

  // Builds the index if there is none, with room for `n` ids. Strong
  // guarantee; the tree is the same to every caller either way.
  void index_for(std::size_t n) {
    if (indexed_) {
      index_.reserve(n);
      return;
    }
    id_index index;
    index.reserve(std::max(n, size_));
    each_const([&index](const entry& e) {
      if (e.marked == 0) {
        index.insert(e.id.value(), e.priority);
      }
    });
    index_.swap(index);
    indexed_ = true;
  }

  // Another share of what `e` holds; count_shares() gave it a count.
  static entry share(const entry& e) noexcept {
    ++static_cast<share_count*>(e.held)->shares;
    return e;
  }

  // Gives each slot that owns its destination alone a count of one, so
  // that it may be shared. Leaves the tree as it was to any observer, so a
  // failure part way needs no undoing: strong guarantee.
  void count_shares() const {
    for (leaf* l = first_; l != nullptr; l = l->next) {
      entry* const e = l->entries();
      for (std::uint32_t i = 0; i < l->count; ++i) {
        if (e[i].shared == 0) {
          e[i].held = ::new (block_cache::allocate(sizeof(share_count)))
              share_count{static_cast<destination<T>*>(e[i].held), 1};
          e[i].shared = 1;
        }
      }
    }
  }

  // Releases one share of what an entry held (`shared` as the entry's):
  // the last one, or the only one, deletes the destination. Does nothing
  // for a null destination.
  static void release(void* held, bool shared) noexcept {
    if (!shared) {
      delete static_cast<destination<T>*>(held);
      return;
    }
    auto* c = static_cast<share_count*>(held);
    if (--c->shares == 0) {
      destination<T>* const d = c->dest;
      c->~share_count();
      block_cache::deallocate(c, sizeof(share_count));
      delete d;
    }
  }

  static leaf* make_leaf(std::uint32_t room) {
    void* raw = ::operator new(sizeof(leaf) + room * sizeof(entry));
    return ::new (raw) leaf{nullptr, 0, room};
  }
  static void free_leaf(leaf* l) noexcept { ::operator delete(static_cast<void*>(l)); }
  static void free_inner(inner* n) noexcept { ::operator delete(static_cast<void*>(n)); }

  // Adds spare nodes until there are `leaves` and `inners` of them. Strong
  // guarantee: those made before a failure stay as spares.
  void stock(std::size_t leaves, std::size_t inners) {
    while (spare_leaf_count_ < leaves) {
      leaf* l = make_leaf(most);
      l->next = spare_leaves_;
      spare_leaves_ = l;
      ++spare_leaf_count_;
    }
    while (spare_inner_count_ < inners) {
      auto* n = ::new (::operator new(sizeof(inner))) inner;
      n->count = 0;
      n->children[0] = spare_inners_;
      spare_inners_ = n;
      ++spare_inner_count_;
    }
  }

  leaf* take_spare_leaf() noexcept {
    leaf* l = spare_leaves_;
    spare_leaves_ = l->next;
    --spare_leaf_count_;
    ++leaves_;
    l->next = nullptr;
    l->count = 0;
    return l;
  }

  inner* take_spare_inner() noexcept {
    inner* n = spare_inners_;
    spare_inners_ = static_cast<inner*>(n->children[0]);
    --spare_inner_count_;
    ++inners_;
    n->count = 0;
    return n;
  }

  void give_back(leaf* l) noexcept {
    --leaves_;
    l->next = spare_leaves_;
    spare_leaves_ = l;
    ++spare_leaf_count_;
  }

  void give_back(inner* n) noexcept {
    --inners_;
    n->children[0] = spare_inners_;
    spare_inners_ = n;
    ++spare_inner_count_;
  }

  // The spare nodes that `k` more inserts may need, whatever their keys. A
  // split leaves both halves with at least most / 2 - 1 slots, so each split
  // takes that many inserts (or slots already there past half a leaf); the
  // same holds a level up. A root leaf that grows takes one more leaf, and
  // each new root one more inner node.
  spares needed(std::size_t k) const noexcept {
    const std::size_t leaves = (size_ + k) / (most / 2 - 1) + 2;
    const std::size_t inners = (leaves_ + leaves) / (most / 2 - 2) + 16;
    return {leaves, inners};
  }

  bool covered(std::size_t k) const noexcept {
    const spares need = needed(k);
    return spare_leaf_count_ >= need.leaves && spare_inner_count_ >= need.inners;
  }

  // Gives a one-leaf tree (or none) a root leaf with room for `room` slots.
  void grow_root(std::uint32_t room) {
    leaf* old = static_cast<leaf*>(root_);
    if (old != nullptr && old->room >= room) {
      return;
    }
    leaf* l = nullptr;
    if (spare_leaf_count_ != 0) {
      l = take_spare_leaf();
    } else {
      l = make_leaf(room);
      ++leaves_;
    }
    if (old != nullptr) {
      move_slots(old, 0, l, 0, old->count);
      if (old->room == most) {
        give_back(old);
      } else {
        free_leaf(old);
        --leaves_;
      }
    }
    root_ = l;
    first_ = size_ == 0 ? nullptr : l;
  }

  // The leaf where `k` is or belongs, and the way down to it.
  leaf* descend(const key& k, path& p) const noexcept { return descend(k, &p); }
  leaf* descend(const key& k, path* p) const noexcept {
    void* n = root_;
    for (std::uint32_t d = 0; d < height_; ++d) {
      auto* in = static_cast<inner*>(n);
      // The last child whose lower bound is not after `k`.
      const key* const keys = in->keys;
      const std::uint32_t j = first_after(k, 1, in->count, [keys](std::uint32_t i) { return keys[i]; }) - 1;
      if (p != nullptr) {
        p->nodes[d] = in;
        p->taken[d] = j;
      }
      n = in->children[j];
    }
    return static_cast<leaf*>(n);
  }

  // The slot of `l` named `id`, unless it is marked, or npos. A scan reads
  // the leaf front to back, which the cache fetches ahead; a binary search
  // waits on each probe in a large tree.
  static position scan(leaf* l, destination_id id) noexcept {
    const entry* const e = l->entries();
    for (std::uint32_t at = 0; at < l->count; ++at) {
      if (e[at].id == id && e[at].marked == 0) {
        return position{l, at};
      }
    }
    return npos;
  }

  // The first slot of `l` after `k`.
  static std::uint32_t upper_bound(const leaf* l, const key& k) noexcept {
    const entry* const e = l->entries();
    return first_after(k, 0, l->count, [e](std::uint32_t i) { return key_of(e[i]); });
  }

  // The first of keys [from, n), which `key_at(i)` reads, that goes after
  // `k`, or `n`. Every eighth key first, then up to eight after the last of
  // those that does not go after `k`: the first reads do not wait on one
  // another, so a node out of cache costs about two waits for memory, where
  // a binary search waits once per probe.
  template <typename KeyAt>
  static std::uint32_t first_after(const key& k, std::uint32_t from, std::uint32_t n, KeyAt key_at) noexcept {
    std::uint32_t lo = from;
    for (std::uint32_t i = from + 8; i < n; i += 8) {
      if (before(k, key_at(i))) {
        break;
      }
      lo = i;
    }
    const std::uint32_t end = std::min(n, lo + 8);
    while (lo < end && !before(k, key_at(lo))) {
      ++lo;
    }
    return lo;
  }

  // Moves `n` entries from `from` at `i`, which must be its last ones, to
  // the free room of `to` at `j`, which must be its end. Shares travel with
  // their entries.
  static void move_slots(leaf* from, std::uint32_t i, leaf* to, std::uint32_t j, std::uint32_t n) noexcept {
    std::memcpy(static_cast<void*>(to->entries() + j), from->entries() + i, n * sizeof(entry));
    to->count += n;
    from->count -= n;
  }

  // Puts `e` at `at` in `l`, which has room, moving the entries from there
  // up a place.
  static void put(leaf* l, std::uint32_t at, const entry& e) noexcept {
    entry* const first = l->entries();
    std::memmove(static_cast<void*>(first + at + 1), first + at, (l->count - at) * sizeof(entry));
    ::new (static_cast<void*>(first + at)) entry(e);
    ++l->count;
  }

  // Removes the entry at `at` of `l`, whose share was taken, moving the
  // entries after it down a place.
  static void remove_slot(leaf* l, std::uint32_t at) noexcept {
    entry* const first = l->entries();
    std::memmove(static_cast<void*>(first + at), first + at + 1, (l->count - at - 1) * sizeof(entry));
    --l->count;
  }

  // Makes child `j` of `n`, which has room, the node `child` with lower
  // bound `k`.
  static void open(inner* n, std::uint32_t j, const key& k, void* child) noexcept {
    std::copy_backward(n->keys + j, n->keys + n->count, n->keys + n->count + 1);
    std::copy_backward(n->children + j, n->children + n->count, n->children + n->count + 1);
    n->keys[j] = k;
    n->children[j] = child;
    ++n->count;
  }

  static void close(inner* n, std::uint32_t j) noexcept {
    std::copy(n->keys + j + 1, n->keys + n->count, n->keys + j);
    std::copy(n->children + j + 1, n->children + n->count, n->children + j);
    --n->count;
  }

  // Restores the fill of `l`, from which a slot was just removed, and of
  // the inner nodes above it, by borrowing from a sibling or merging with
  // it.
  void rebalance(leaf* l, const path& p) noexcept {
    if (height_ == 0 || l->count >= fewest) {
      return;
    }
    inner* parent = p.nodes[height_ - 1];
    const std::uint32_t j = p.taken[height_ - 1];
    if (j > 0) {
      leaf* left = static_cast<leaf*>(parent->children[j - 1]);
      if (left->count > fewest) {
        // The left sibling's last slot becomes this leaf's first.
        put(l, 0, left->entries()[left->count - 1]);
        --left->count;
        parent->keys[j] = key_of(l->entries()[0]);
        return;
      }
      move_slots(l, 0, left, left->count, l->count);
      left->next = l->next;
      close(parent, j);
      give_back(l);
    } else {
      leaf* right = static_cast<leaf*>(parent->children[1]);
      if (right->count > fewest) {
        // The right sibling's first slot becomes this leaf's last.
        put(l, l->count, right->entries()[0]);
        remove_slot(right, 0);
        parent->keys[1] = key_of(right->entries()[0]);
        return;
      }
      move_slots(right, 0, l, l->count, right->count);
      l->next = right->next;
      close(parent, 1);
      give_back(right);
    }
    rebalance_inner(p, height_ - 1);
  }

  // Restores the fill of the inner node at depth `d` on `p`, which just lost
  // a child, and of those above it.
  void rebalance_inner(const path& p, std::uint32_t d) noexcept {
    for (;; --d) {
      inner* n = p.nodes[d];
      if (d == 0) {
        if (n->count == 1) {
          root_ = n->children[0];
          --height_;
          give_back(n);
        }
        return;
      }
      if (n->count >= fewest) {
        return;
      }
      inner* parent = p.nodes[d - 1];
      const std::uint32_t j = p.taken[d - 1];
      if (j > 0) {
        auto* left = static_cast<inner*>(parent->children[j - 1]);
        if (left->count > fewest) {
          open(n, 0, key{}, left->children[left->count - 1]);
          n->keys[1] = parent->keys[j];
          parent->keys[j] = left->keys[left->count - 1];
          --left->count;
          return;
        }
        left->keys[left->count] = parent->keys[j];
        std::copy(n->keys + 1, n->keys + n->count, left->keys + left->count + 1);
        std::copy(n->children, n->children + n->count, left->children + left->count);
        left->count += n->count;
        close(parent, j);
        give_back(n);
      } else {
        auto* right = static_cast<inner*>(parent->children[1]);
        if (right->count > fewest) {
          n->keys[n->count] = parent->keys[1];
          n->children[n->count] = right->children[0];
          ++n->count;
          parent->keys[1] = right->keys[1];
          close(right, 0);
          return;
        }
        n->keys[n->count] = parent->keys[1];
        std::copy(right->keys + 1, right->keys + right->count, n->keys + n->count + 1);
        std::copy(right->children, right->children + right->count, n->children + n->count);
        n->count += right->count;
        close(parent, 1);
        give_back(right);
      }
    }
  }

  // Fills the spare nodes with `other`'s `n` slots, `leaves` leaves of them,
  // and builds the inner levels above. Allocates nothing.
  void build(const slot_tree& other, std::size_t n, std::size_t leaves) noexcept {
    // Full leaves, but the last two share what is left when it would be too
    // few for one.
    leaf* previous = nullptr;
    std::size_t left_to_place = n;
    for (std::size_t i = 0; i < leaves; ++i) {
      leaf* l = take_spare_leaf();
      std::size_t take = std::min<std::size_t>(most, left_to_place);
      if (i + 2 == leaves && left_to_place - most < fewest) {
        take = left_to_place / 2;
      }
      l->room = static_cast<std::uint32_t>(take);  // for now: how many it gets
      left_to_place -= take;
      if (previous == nullptr) {
        first_ = l;
      } else {
        previous->next = l;
      }
      previous = l;
    }
    leaf* l = first_;
    other.each_const([&l](const entry& e) {
      if (l->count == l->room) {
        l = l->next;
      }
      ::new (static_cast<void*>(l->entries() + l->count)) entry(share(e));
      ++l->count;
    });
    for (leaf* x = first_; x != nullptr; x = x->next) {
      x->room = most;
    }
    size_ = n;
    // The levels above, built the same way, each chained through
    // level_next while the next one is built on it.
    void* level_first = first_;
    std::size_t level_count = leaves;
    height_ = 0;
    while (level_count > 1) {
      const std::size_t parents = (level_count + most - 1) / most;
      std::size_t left = level_count;
      void* child = level_first;
      inner* first_parent = nullptr;
      inner* previous_parent = nullptr;
      for (std::size_t i = 0; i < parents; ++i) {
        inner* in = take_spare_inner();
        std::size_t take = std::min<std::size_t>(most, left);
        if (i + 2 == parents && left - most < fewest) {
          take = left / 2;
        }
        left -= take;
        for (std::size_t c = 0; c < take; ++c) {
          in->children[c] = child;
          in->keys[c] = first_key(child, height_);
          child = next_on_level(child, height_);
        }
        in->count = static_cast<std::uint32_t>(take);
        if (first_parent == nullptr) {
          first_parent = in;
        } else {
          level_link(previous_parent, in);
        }
        previous_parent = in;
      }
      level_link(previous_parent, nullptr);
      level_first = first_parent;
      level_count = parents;
      ++height_;
    }
    root_ = level_first;
  }

  static void level_link(inner* n, inner* next) noexcept { n->level_next = next; }
  static void* next_on_level(void* n, std::uint32_t height) noexcept {
    if (height == 0) {
      return static_cast<leaf*>(n)->next;
    }
    return static_cast<inner*>(n)->level_next;
  }
  static key first_key(void* n, std::uint32_t height) noexcept {
    while (height > 0) {
      n = static_cast<inner*>(n)->children[0];
      --height;
    }
    return key_of(static_cast<leaf*>(n)->entries()[0]);
  }
  // Releases the shares first slot first, then frees every node, spares
  // included.
  void free_nodes() noexcept {
    leaf* l = first_;
    for (; l != nullptr; l = l->next) {
      for (std::uint32_t i = 0; i < l->count; ++i) {
        const entry& e = l->entries()[i];
        release(e.held, e.shared != 0);
      }
      l->count = 0;
    }
    if (root_ != nullptr) {
      free_subtree(root_, height_);
    }
    while (spare_leaves_ != nullptr) {
      leaf* next = spare_leaves_->next;
      free_leaf(spare_leaves_);
      spare_leaves_ = next;
    }
    while (spare_inners_ != nullptr) {
      auto* next = static_cast<inner*>(spare_inners_->children[0]);
      free_inner(spare_inners_);
      spare_inners_ = next;
    }
    root_ = nullptr;
    first_ = nullptr;
    height_ = 0;
    size_ = 0;
    leaves_ = 0;
    inners_ = 0;
    spare_leaf_count_ = 0;
    spare_inner_count_ = 0;
  }

  static void free_subtree(void* n, std::uint32_t height) noexcept {
    if (height == 0) {
      free_leaf(static_cast<leaf*>(n));
      return;
    }
    auto* in = static_cast<inner*>(n);
    for (std::uint32_t i = 0; i < in->count; ++i) {
      free_subtree(in->children[i], height - 1);
    }
    free_inner(in);
  }

  void* root_ = nullptr;   // a leaf at height 0, else an inner node
  leaf* first_ = nullptr;  // the first leaf, or null while there are no slots
  std::uint32_t height_ = 0;
  std::size_t size_ = 0;
  std::size_t leaves_ = 0;  // in the tree, not spare
  std::size_t inners_ = 0;
  leaf* spare_leaves_ = nullptr;   // chained through next
  inner* spare_inners_ = nullptr;  // chained through children[0]
  std::size_t spare_leaf_count_ = 0;
  std::size_t spare_inner_count_ = 0;
  bool indexed_ = false;
  id_index index_;
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_SLOT_TREE_HPP
