// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// This header declares concurrent_router<T>, a router that any number of
// threads may use at once.

#ifndef LUMO_CONCURRENT_ROUTER_HPP
#define LUMO_CONCURRENT_ROUTER_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/basic_router.hpp"
#include "lumo/detail/block_cache.hpp"
#include "lumo/detail/destination_tree.hpp"
#include "lumo/detail/epoch.hpp"
#include "lumo/detail/failure.hpp"
#include "lumo/detail/make_destination.hpp"
#include "lumo/detail/node_index.hpp"
#include "lumo/detail/process_fence.hpp"
#include "lumo/detail/reader_table.hpp"
#include "lumo/detail/subscription_anchor.hpp"
#include "lumo/version.hpp"

namespace lumo {

// concurrent_router<T> has the members of ordered_router<T> (destinations of
// every kind, ids, removal, the default, the three forms of distribute) and
// visits destinations in the same order: non-increasing priority, ties in
// the order of adding. Every member may be called at the same time from any
// number of threads, and from inside destinations.
//
// Example:
//
//   lumo::concurrent_router<record> log;
//   log.add_destination([](const record& r) { return r.level == severity::debug; }, 0);
//   auto console = log.add_destination(print_errors, 3);  // print_errors is thread-safe
//   // from any thread:
//   log.distribute(record{severity::info, "started"});
//   // from any other:
//   log.remove_destination(console);
//
// A destination may be called from several threads at once: making it safe
// for that is the caller's job.
//
// Routing never waits for a thread that is adding or removing, and writes
// nothing that another routing thread writes: it reads an immutable tree of
// destinations, announcing only in a slot of its own thread which versions
// of it it may be reading. Changes, one at a time, build a new version that
// shares all but the path they change with the one before, and publish it.
// Only a routing that ends while a removed destination it could reach
// awaits destruction takes a lock: a short one of the router's own, to claim
// the destinations it may destroy, which it then destroys after letting go.
//
// The rules, per routing (one element; distribute(first, last) makes one
// per element):
//   - a routing that starts after add_destination or set_default returned
//     offers its element to the new destination, unless an earlier one
//     stops it; one that started before never does;
//   - once remove_destination (or remove_default, clear, a replacing
//     set_default) has returned, routings that start afterwards, and the rest
//     of routings under way on the same thread, never reach the removed
//     destination; routings under way on other threads may still call it;
//   - block and unblock take effect in the same way: once block has
//     returned, routings that start afterwards, and the rest of those under
//     way on the same thread, skip the destination until an unblock returns;
//   - a removed destination is destroyed exactly once, never while it is
//     being called, and only in one of two places: inside the call that
//     removed it (remove_destination, clear, a replacing set_default,
//     remove_default), when no routing can reach it any more; or on a thread
//     whose routing could still reach it, once that routing has finished: at
//     the end of a distribute call, or between two elements of
//     distribute(first, last) (the last such routing to end destroys it).
//     Only a routing that started before the destination was removed, and
//     was still under way after it was added, can reach it: one that stays
//     inside a destination holds back nothing added after it started. Never
//     inside add_destination, never inside the removal of another
//     destination, and never while the router holds a lock of its own, so
//     a destructor may take the application's locks, and may call any member
//     of this router;
//   - a nested distribute, from inside a destination, routes its element
//     completely before the outer one goes on.
//
// Not copyable and not movable: share it by reference or pointer. Destroy
// it only after every thread has stopped using it; that destroys every
// destination it holds, whose destructors must then not call it. A thread's
// thread_local destructors may route through it as the thread ends.
//
// Cost: routing costs what ordered_router's does plus, for each outermost
// routing on a thread (each element of distribute(first, last) is one), one
// atomic exchange in that thread's own slot, which it finds in O(1) however
// many routers it routes through; a router of more than 64 destinations
// adds a few inner nodes of the tree to visit. A removal leaves its
// destination in the tree, silenced, until the next add to its leaf of up
// to 64 copies the leaf without it, or until removed ones make up a quarter
// of that leaf, when the removal copies it without them; so, while memory
// lasts, routing steps over at most one removed destination in a leaf, or
// fewer than one for every three live ones it calls there (more for a while
// in a leaf that a removal has just joined with its neighbour), each with a
// call that does nothing. Making a router allocates nothing; a thread's
// first routing through it allocates the thread's slot there. Adding copies
// O(log n) of the tree, removing does so once in a while (amortised
// O(log n)), and both find a destination by its id in O(1); changes wait
// for each other. Adding a callable allocates one block, which holds both
// the router's record of it and the callable, from the adding thread's
// cache of freed blocks when it holds one, as in router<T>. A change made
// while no routing is under way frees at once what it replaced, and the
// router keeps a few such tree nodes and versions for its next changes to
// fill instead of allocating. On Linux a
// routing's end needs no fence: the process registers for the membarrier
// system call on its first routing, and a removal that finds a routing
// under way that could reach what it removed makes that call instead: a few
// microseconds for the caller, and an interrupt of every CPU running one of
// the process's threads, some 20 microseconds of theirs in all on a virtual
// machine. Elsewhere, and under ThreadSanitizer, a routing's end makes a
// second atomic exchange.
//
// Exception safety: adding and setting the default give the strong
// guarantee; removing and clearing never throw. The first routing of a
// thread through a router may throw std::bad_alloc, as it makes the thread's
// slot there, and so may a routing from a thread_local destructor that runs
// after the thread has given back its thread number.
template <typename T>
class concurrent_router {
 public:
  // Allocates nothing. Not over-aligned: it may be made with new, which then
  // asks for no more than the ordinary alignment.
  concurrent_router() noexcept = default;

  concurrent_router(const concurrent_router&) = delete;
  concurrent_router& operator=(const concurrent_router&) = delete;

  // Every thread must have stopped using the router. O(n) and what waits
  // to be freed.
  ~concurrent_router() {
    // Before any destructor runs, so that subscriptions they destroy remove
    // nothing.
    detail::subscription_anchor::detach(anchor_.load(std::memory_order_acquire));
    // Removed destinations first, with the router whole.
    destroy(std::exchange(pending_, nullptr));
    // The current tree holds every live node, and removed ones whose
    // removal found no memory to take them out (their destruction is done
    // or pending already).
    version* now = current_.load(std::memory_order_acquire);
    auto release_held = [](node* n, std::atomic<destination<T>*>&) {
      if (n->removed) {
        unshare(n);
      } else {
        free_node(n);
      }
    };
    tree::each(now->root, release_held);
    if (node* d = now->fallback_node) {
      if (d->removed) {
        unshare(d);
      } else {
        free_node(d);
      }
    }
    tree::free_all(now->root);
    if (now != &empty_) {
      delete now;
    }
    free_retired();
    while (spare_versions_ != nullptr) {
      delete std::exchange(spare_versions_, spare_versions_->next_retired);
    }
  }

  // Adds a destination, as ordered_router<T>::add_destination does, and
  // returns its id. Amortised O(log n): copies the path to its place in the
  // tree (the id index doubles now and then), and frees a bounded share of
  // what routings no longer hold. Strong guarantee.
  //
  // A callable that takes its own id holds it before any routing can reach
  // it, so it may remove itself by it from whichever thread calls it, even
  // while this call has not returned. Calls under way on other threads may
  // still run, and each may try the removal: one of them returns true.
  template <typename D>
  destination_id add_destination(D&& d, unsigned int priority) {
    if constexpr (detail::check_destination_argument<T, D>()) {
      detail::check_destination_value<T>(d);
      // Dropped, if the change fails, after the lock is let go.
      staged made = stage(std::forward<D>(d));
      const destination_id id = detail::id_source::next();
      const std::lock_guard<std::mutex> lock(writer_);
      purge_tombstones();
      index_.make_room();
      index_.prefetch(id);
      node* const fresh = made.fresh.get();
      fresh->id = id;
      fresh->key = {priority, next_order_};
      version* now = current_.load(std::memory_order_relaxed);
      typename tree::edit e(spares_, &dead_);
      tree_node* root = tree::insert(now->root, fresh, made.target, e);
      std::unique_ptr<version> next = next_version(*now, root);
      // Nothing below throws.
      take<D>(made, d, id);
      fresh->birth = next_epoch();
      ++next_order_;
      index_.insert(made.fresh.release());
      // Only writers change it, one at a time: no read-modify-write needed.
      size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      // The copy of the leaf left out its removed destinations.
      node* const dropped = left_out(e);
      publish(next.release(), e.keep(next_epoch()), dropped);
      return id;
    } else {
      return destination_id();
    }
  }

  // Makes `d` the default, as ordered_router<T>::set_default does. O(1):
  // the tree is shared. Strong guarantee.
  template <typename D>
  void set_default(D&& d) {
    if constexpr (detail::check_destination_argument<T, D, detail::destination_role::fallback>()) {
      detail::check_destination_value<T>(d);
      staged made = stage(std::forward<D>(d));
      removal gone;
      {
        const std::lock_guard<std::mutex> lock(writer_);
        purge_tombstones();
        version* now = current_.load(std::memory_order_relaxed);
        std::unique_ptr<version> next = next_version(*now, now->root);
        // Nothing below throws.
        take<D>(made, d, destination_id());
        made.fresh->birth = next_epoch();
        drop_default(*now, gone);
        next->fallback_node = made.fresh.release();
        next->fallback_target.store(next->fallback_node->dest, std::memory_order_relaxed);
        has_default_.store(true, std::memory_order_release);
        gone.retired_at = publish(next.release(), nullptr, nullptr);
      }
      dispose(gone);
    }
  }

  // Removes the destination named `id` and returns whether it was there.
  // Amortised O(log n) and a bounded share of freeing, as for
  // add_destination: finds it by id, and silences it where it is in the
  // tree and in the trees that the calling thread's routings under way
  // read. Once removed destinations make up a quarter of its leaf, copies
  // the path to that leaf without them: a removal's share of that copy is
  // O(1) entries of the leaf.
  bool remove_destination(destination_id id) noexcept {
    if (!id) {
      return false;
    }
    removal gone;
    {
      const std::lock_guard<std::mutex> lock(writer_);
      node* found = index_.take(id);
      if (found == nullptr) {
        return false;
      }
      purge_tombstones();
      found->removed = true;
      gone.add(found);
      for_own_readings([found](version& v) { silence(v, found); });
      size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
      version* now = current_.load(std::memory_order_relaxed);
      // Silenced where it is, so that routings that start from now on step
      // over it, and left there until its leaf is crowded with such.
      typename tree::edit e(spares_, &dead_);
      tree_node* const leaf = tree::mark_dead(now->root, found, e);
      bool published = false;
      if (tree::crowded(leaf)) {
        LUMO_DETAIL_TRY {
          tree_node* root = tree::erase(now->root, found, e);
          std::unique_ptr<version> next = next_version(*now, root);
          node* const dropped = left_out(e);
          gone.retired_at = publish(next.release(), e.keep(next_epoch()), dropped);
          published = true;
        }
        LUMO_DETAIL_CATCH(const std::bad_alloc&) {
          // Left crowded; a later change takes it out.
          found->listed = true;
          found->next_retired = tombstones_;
          tombstones_ = found;
        }
      }
      if (!published) {
        gone.retired_at = advance_without_publishing();
      }
    }
    dispose(gone);
    return true;
  }

  // Removes the default and returns whether there was one. O(1).
  bool remove_default() noexcept {
    removal gone;
    {
      const std::lock_guard<std::mutex> lock(writer_);
      const version* found = current_.load(std::memory_order_relaxed);
      if (found->fallback_node == nullptr || found->fallback_node->removed) {
        return false;
      }
      // A purge publishes versions of its own, and may free `found`: the
      // version to replace is the current one after it.
      purge_tombstones();
      version* now = current_.load(std::memory_order_relaxed);
      drop_default(*now, gone);
      has_default_.store(false, std::memory_order_release);
      LUMO_DETAIL_TRY { gone.retired_at = publish(next_version(*now, now->root).release(), nullptr, nullptr); }
      LUMO_DETAIL_CATCH(const std::bad_alloc&) {
        // Left in the version, silenced; the next version drops it.
        gone.retired_at = advance_without_publishing();
      }
    }
    dispose(gone);
    return true;
  }

  // Removes every destination and the default. O(n). Allocates nothing.
  void clear() noexcept {
    removal gone;
    {
      const std::lock_guard<std::mutex> lock(writer_);
      version* now = current_.load(std::memory_order_relaxed);
      drop_default(*now, gone);
      node* dropped = nullptr;
      auto take = [&gone, &dropped](node* n, std::atomic<destination<T>*>&) {
        if (!n->removed) {
          n->removed = true;
          gone.add(n);
        }
        n->next_retired = dropped;
        dropped = n;
      };
      tree::each(now->root, take);
      for_own_readings([](version& v) { silence_all(v); });
      tombstones_ = nullptr;
      index_.clear();
      size_.store(0, std::memory_order_release);
      has_default_.store(false, std::memory_order_release);
      if (now == &empty_) {
        gone.retired_at = advance_without_publishing();
      } else {
        tree_node* replaced = nullptr;
        tree::replace_all(now->root, replaced);
        gone.retired_at = publish(&empty_, replaced, dropped);
      }
    }
    dispose(gone);
  }

  // Blocks the destination named `id`, as ordered_router<T>::block does,
  // and returns whether it is in this router. Once it returns, routings that
  // start afterwards, and the rest of routings under way on the calling
  // thread, never reach it; routings under way on other threads may still
  // call it. A blocked destination is never destroyed for being blocked; it
  // goes when it is removed, as any other. O(log n), plus O(log n) for each
  // version of the tree that routings under way on the calling thread may
  // read; allocates nothing and publishes nothing. Routing costs the same
  // whether or not anything is blocked.
  bool block(destination_id id) noexcept { return redirect(id, true); }

  // Unblocks the destination named `id`, as ordered_router<T>::unblock
  // does, and returns whether it is in this router. Routings that start
  // after it returned offer their elements to it again, exactly where it
  // was, and so does the rest of routings under way on the calling thread;
  // those on other threads may or may not. Costs what block() costs.
  bool unblock(destination_id id) noexcept { return redirect(id, false); }

  // Whether the destination named `id` is in this router and blocked, at
  // a moment during the call. O(1) expected; waits for changes under way.
  bool blocked(destination_id id) const noexcept {
    if (!id) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(writer_);
    const node* found = index_.find(id);
    return found != nullptr && found->blocked;
  }

  // Whether `id` names a destination of this router, blocked or not, at a
  // moment during the call. O(1) expected; waits for changes under way.
  bool contains(destination_id id) const noexcept {
    if (!id) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(writer_);
    return index_.find(id) != nullptr;
  }

  // Routes `element`; returns true when a destination stopped it. See the
  // class comment for what it is offered to. O(1) besides the destinations
  // visited (O(log n) of the tree's inner nodes, and the removed ones that
  // the tree still holds); allocates only on a thread's first routing.
  //
  // Inlined into the caller, whatever the compiler's heuristics make of its
  // size: a call of its own costs a tight routing loop about a quarter of
  // its speed.
  LUMO_DETAIL_ALWAYS_INLINE bool distribute(const T& element) {
    const reading r(*this);
    return route(r.tree(), element);
  }

  // Routes the element `*it`, as router<T>::distribute(it) does.
  template <typename Iterator, std::enable_if_t<detail::takes_iterator<Iterator, T>, int> = 0>
  LUMO_DETAIL_ALWAYS_INLINE bool distribute(Iterator it) {
    static_assert(detail::yields_element<Iterator, T>::value, LUMO_DETAIL_ITERATOR_MESSAGE);
    if constexpr (detail::yields_element<Iterator, T>::value) {
      auto&& element = *it;
      const reading r(*this);
      return route(r.tree(), element);
    } else {
      return false;
    }
  }

  // Routes each element of [first, last) in order, each as a routing of its
  // own: an element sees the changes that returned before its routing
  // started. `last` may be a sentinel, as for router<T>.
  template <typename Iterator, typename Sentinel>
  void distribute(Iterator first, Sentinel last) {
    static_assert(detail::yields_element<Iterator, T>::value, LUMO_DETAIL_ITERATOR_MESSAGE);
    static_assert(!detail::yields_element<Iterator, T>::value || detail::ends_range<Iterator, Sentinel>::value,
                  LUMO_DETAIL_SENTINEL_MESSAGE);
    if constexpr (detail::yields_element<Iterator, T>::value && detail::ends_range<Iterator, Sentinel>::value) {
      for (; first != last; ++first) {
        auto&& element = *first;
        const reading r(*this);
        route(r.tree(), element);
      }
    }
  }

  // A moment's count of the destinations, not counting the default. O(1).
  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  bool empty() const noexcept { return size() == 0; }
  bool has_default() const noexcept { return has_default_.load(std::memory_order_acquire); }

 private:
  // Owns one destination. Routing never reads a node's fields, only the
  // destination its target points at. A callable's wrapper lives in the
  // node's own block, after the fields: the router alone ever sees it, and
  // one allocation serves both. Changes write a live node's fields only to
  // link it in the id index (when a node next to it in its chain goes, or
  // the index grows) and to note blocking, so the lines a destination shares
  // with its node are seldom written while it is in use.
  //
  // A removed node has two owners: the structure, which lets go of it once
  // no routing can read a tree (or version, for the default) that holds it,
  // and the destruction of its destination, which runs where the class
  // comment says. The second of the two frees the node.
  struct node {
    destination<T>* dest = nullptr;  // owned; in the node's block when `dest_inside`
    destination_id id;
    detail::tree_key key{0, 0};  // where the tree keeps it
    bool removed = false;
    node* next_same_hash = nullptr;  // the id index's
    node* next_removed = nullptr;    // in one removal, then under reclaimer_
    node* next_retired = nullptr;    // a tombstone, or retired from the structure; under writer_
    std::uint64_t birth = 0;         // the epoch of the first version that holds it
    std::uint64_t retired_at = 0;    // the epoch of the first version that never calls it
    std::uint64_t dropped_at = 0;    // the epoch of the first version that does not hold it
    std::atomic<unsigned char> owners{2};
    bool blocked = false;  // under writer_
    bool listed = false;   // in tombstones_; under writer_
    bool dest_inside = false;
    std::uint32_t block_size = sizeof(node);  // what was allocated for it and its wrapper

    // Destroys the destination, if any, and frees it unless it lives in the
    // node's block.
    void drop_destination() noexcept {
      if (dest_inside) {
        dest->~destination();
      } else {
        delete dest;
      }
      dest = nullptr;
    }
  };

  // Frees a node, with its destination if it still holds one.
  static void free_node(node* n) noexcept {
    if (n->dest != nullptr) {
      n->drop_destination();
    }
    const std::size_t size = n->block_size;
    n->~node();
    detail::block_cache::deallocate(n, size);
  }

  struct node_deleter {
    void operator()(node* n) const noexcept { free_node(n); }
  };
  using node_ptr = std::unique_ptr<node, node_deleter>;

  // A callable becomes a wrapper that lives in its node, unless it asks for
  // more than the ordinary alignment; other destinations are objects of
  // their own, copied from the argument or adopted.
  template <typename D>
  static constexpr bool held_inside() {
    constexpr detail::destination_kind kind = detail::kind_of<T, D>();
    if constexpr (kind == detail::destination_kind::callable || kind == detail::destination_kind::callable_with_id) {
      return alignof(wrapper_of<D>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    } else {
      return false;
    }
  }
  template <typename D>
  using wrapper_of = std::conditional_t<detail::kind_of<T, D>() == detail::destination_kind::callable_with_id,
                                        detail::callable_with_id_destination<T, std::decay_t<D>>,
                                        detail::callable_destination<T, std::decay_t<D>>>;

  // A new node and the destination it is to hold, made before a change
  // takes the lock, and freed together if the change fails; a
  // std::unique_ptr argument keeps its destination until taken.
  struct staged {
    node_ptr fresh;
    std::unique_ptr<destination<T>> apart;  // a destination not held inside, until taken
    destination<T>* target = nullptr;       // what routing is to call
  };

  // Makes the node for `d` and its destination, or for a std::unique_ptr,
  // only the node. Strong guarantee.
  template <typename D>
  static staged stage(D&& d) {
    staged s;
    if constexpr (held_inside<D>()) {
      using wrapper = wrapper_of<D>;
      constexpr std::size_t at = (sizeof(node) + alignof(wrapper) - 1) / alignof(wrapper) * alignof(wrapper);
      static_assert(at + sizeof(wrapper) <= UINT32_MAX, "lumo: a callable of 4 GiB or more cannot be added");
      void* const raw = detail::block_cache::allocate(at + sizeof(wrapper));
      s.fresh.reset(::new (raw) node);
      s.fresh->block_size = static_cast<std::uint32_t>(at + sizeof(wrapper));
      s.fresh->dest = ::new (static_cast<void*>(static_cast<unsigned char*>(raw) + at)) wrapper(std::forward<D>(d));
      s.fresh->dest_inside = true;
      s.target = s.fresh->dest;
    } else {
      s.apart = detail::make_destination<T>(std::forward<D>(d));
      s.fresh.reset(::new (detail::block_cache::allocate(sizeof(node))) node);
      s.target = peek(s.apart, d);
    }
    return s;
  }

  // Gives the staged node its destination for good, named `id`. Never
  // throws.
  template <typename D>
  static void take(staged& s, D& d, destination_id id) noexcept {
    if constexpr (held_inside<D>()) {
      if constexpr (detail::kind_of<T, D>() == detail::destination_kind::callable_with_id) {
        static_cast<wrapper_of<D>*>(s.fresh->dest)->self = id;
      } else {
        static_cast<void>(id);
      }
      static_cast<void>(d);
    } else {
      s.fresh->dest = detail::take_destination<T>(s.apart, d, id);
    }
  }

  using tree = detail::destination_tree<destination<T>, node>;
  using tree_node = typename tree::node;

  // The nodes that one change removed, all retired at the same epoch.
  struct removal {
    removal() = default;
    removal(const removal&) = delete;
    removal& operator=(const removal&) = delete;
    void add(node* n) noexcept {
      *tail = n;
      tail = &n->next_removed;
    }

    node* first = nullptr;  // in the order of removal
    node** tail = &first;
    std::uint64_t retired_at = 0;
  };

  // What routing reads: the tree of destinations and the default. Never
  // changed once published, except that removal silences targets and the
  // default in it, and blocking and unblocking point targets at the
  // stand-in and back.
  struct version {
    tree_node* root = nullptr;
    std::atomic<destination<T>*> fallback_target{nullptr};
    node* fallback_node = nullptr;
    // Atomic for the router's own empty version, which every clear()
    // publishes again while earlier routings may still read it.
    std::atomic<std::uint64_t> birth{0};
    std::uint64_t retired_at = 0;
    version* next_retired = nullptr;
  };

  // Announces, in the calling thread's slot, the epochs of the versions its
  // routing may read: from the epoch its outermost routing started in, up to
  // the epoch of the latest version it read. The outermost routing withdraws
  // the announcement when it ends, and then destroys what it alone could
  // still reach.
  class reading {
   public:
    explicit reading(concurrent_router& r) : router_(r) {
      slot_ = r.readers_.find(detail::thread_number::of_this_thread());
      if (LUMO_DETAIL_UNLIKELY(slot_ == nullptr)) {
        slot_ = &r.slot_of_this_thread();
      }
      // The announcement must be visible before the version is read, and the
      // version read after it; seq_cst on both orders them against writers.
      const std::uint64_t e = r.epoch_.load(std::memory_order_acquire);
      // Writers publish a version, then advance the epoch to its epoch: the
      // version read is at most one epoch ahead.
      const bool outermost = slot_->depth++ == 0;
      if (outermost) {
        slot_->hi.store(e + 1, std::memory_order_relaxed);
        slot_->lo.store(e, std::memory_order_seq_cst);
      } else if (e + 1 > slot_->hi.load(std::memory_order_relaxed)) {
        slot_->hi.store(e + 1, std::memory_order_seq_cst);
      }
      version_ = r.current_.load(std::memory_order_seq_cst);
      // Unless the epoch moved meanwhile: an unchanged epoch means that at
      // most one version was published since it was read.
      if (LUMO_DETAIL_UNLIKELY(r.epoch_.load(std::memory_order_seq_cst) != e)) {
        version_ = r.catch_up(*slot_);
      } else if (outermost && version_->birth.load(std::memory_order_relaxed) <= e) {
        // Not the next one after all, which this routing then cannot hold:
        // what the next change adds goes as soon as it is removed. The
        // version may be older than the epoch: a change that only silences
        // in place advances the epoch without publishing one.
        slot_->hi.store(e, std::memory_order_relaxed);
      }
    }
    reading(const reading&) = delete;
    reading& operator=(const reading&) = delete;
    ~reading() {
      if (--slot_->depth == 0) {
        const std::uint64_t lo = slot_->lo.load(std::memory_order_relaxed);
        // Against dispose(): either a removal sees that this routing has
        // left, or this routing sees what the removal left for the routings
        // that could reach it. Where the process has an asymmetric fence, a
        // removal that finds this routing inside pays for the ordering, and
        // routing pays nothing. The light side still releases: a change that
        // reads this 0 and finds every routing outside frees, refills or
        // destroys at once what this routing read, with no fence of its own.
        if (LUMO_DETAIL_LIKELY(slot_->light_exit.load(std::memory_order_relaxed))) {
          slot_->lo.store(0, std::memory_order_release);
          detail::process_fence::light();
        } else {
          slot_->lo.store(0, std::memory_order_seq_cst);
        }
        if (LUMO_DETAIL_UNLIKELY(slot_->temporary != 0)) {
          give_back(*slot_);
        }
        if (router_.retired_waiting_.load(std::memory_order_acquire)) {
          router_.collect_after_reading();
        }
        if (LUMO_DETAIL_UNLIKELY(lo < router_.pending_latest_.load(std::memory_order_seq_cst))) {
          // One more than hi: what this routing announced before it lowered
          // hi, which is what a removal may have seen.
          router_.destroy_unreachable(lo, slot_->hi.load(std::memory_order_relaxed) + 1);
        }
      }
    }
    const version& tree() const noexcept { return *version_; }

   private:
    // Out of line, to keep routing's code small.
    LUMO_DETAIL_NOINLINE static void give_back(detail::reader_slot& s) noexcept {
      detail::thread_number& mine = detail::thread_number::of_this_thread();
      detail::reader_slot** link = &mine.temporaries;
      while (*link != nullptr && *link != &s) {
        link = &(*link)->next_temporary;
      }
      if (*link != nullptr) {
        *link = s.next_temporary;
      }
      s.next_temporary = nullptr;
      s.table = nullptr;
      detail::number_domain::give_back(std::exchange(s.temporary, 0));
    }

    concurrent_router& router_;
    detail::reader_slot* slot_;
    version* version_;
  };

  // Called when a change published a version while a routing announced its
  // epoch: announces the latest epoch and reads again, until the epoch holds
  // still across the reading.
  LUMO_DETAIL_NOINLINE version* catch_up(detail::reader_slot& slot) noexcept {
    for (;;) {
      const std::uint64_t e = epoch_.load(std::memory_order_seq_cst);
      slot.hi.store(e + 1, std::memory_order_seq_cst);
      version* v = current_.load(std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == e) {
        return v;
      }
    }
  }

  // The calling thread's slot when it has none yet, or has no number: claims
  // one, for good or (once the thread's own is given back) for this routing
  // alone, and makes the slot. May throw std::bad_alloc.
  LUMO_DETAIL_NOINLINE detail::reader_slot& slot_of_this_thread() {
    detail::thread_number& mine = detail::thread_number::of_this_thread();
    if (mine.number != 0) {
      return readers_.make(mine);
    }
    const detail::thread_number claimed = detail::thread_number::claim();
    if (!claimed.ended) {
      return readers_.make(claimed);
    }
    LUMO_DETAIL_TRY {
      detail::reader_slot& s = readers_.make(claimed);
      s.temporary = claimed.number;
      s.table = &readers_;
      s.next_temporary = mine.temporaries;
      mine.temporaries = &s;
      return s;
    }
    LUMO_DETAIL_CATCH(...) {
      detail::number_domain::give_back(claimed.number);
      LUMO_DETAIL_RETHROW;
    }
  }

  // Calls `f(version&)` for every version that a routing under way through
  // this router on the calling thread may read: those published while it
  // routed, which no reclamation has freed (and those that routings in other
  // copies of this code may read). Allocates nothing. Under the lock.
  // O(slots + versions retired and not yet freed).
  template <typename F>
  void for_own_readings(F f) noexcept {
    if (!readers_.all_outside()) {
      for_own_readings_inside(f);
    }
  }

  // for_own_readings() when a routing may be under way. Out of line: most
  // changes find none.
  template <typename F>
  LUMO_DETAIL_NOINLINE void for_own_readings_inside(F& f) noexcept {
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    auto widen = [&lo, &hi](const detail::reader_slot& s) {
      const std::uint64_t l = s.lo.load(std::memory_order_relaxed);
      if (l != 0) {
        lo = std::min(lo, l);
        hi = std::max(hi, s.hi.load(std::memory_order_relaxed));
      }
    };
    const detail::thread_number& mine = detail::thread_number::of_this_thread();
    if (const detail::reader_slot* s = readers_.existing(mine)) {
      widen(*s);
    }
    for (const detail::reader_slot* s = mine.temporaries; s != nullptr; s = s->next_temporary) {
      if (s->table == &readers_) {
        widen(*s);
      }
    }
    // A routing under way in another copy of this code (a shared library
    // built with hidden visibility) may be the calling thread's, in a slot
    // that this copy cannot tell from other threads': take it as its own.
    // Other threads' routings then skip what is removed sooner, which they
    // may.
    readers_.each_other_copy([&lo, &hi](std::uint64_t l, std::uint64_t h) {
      lo = std::min(lo, l);
      hi = std::max(hi, h);
    });
    if (lo == UINT64_MAX) {
      return;
    }
    version* now = current_.load(std::memory_order_relaxed);
    if (now->birth.load(std::memory_order_relaxed) <= hi) {
      f(*now);
    }
    for (version* v = retired_versions_; v != nullptr; v = v->next_retired) {
      if (v->birth.load(std::memory_order_relaxed) <= hi && v->retired_at > lo) {
        f(*v);
      }
    }
  }

  static bool route(const version& v, const T& element) {
    if (const tree_node* root = v.root) {
      if (LUMO_DETAIL_LIKELY(root->height == 0)) {
        const std::atomic<destination<T>*>* p = root->targets();
        const std::atomic<destination<T>*>* const last = p + root->count;
        for (; p != last; ++p) {
          if (p->load(std::memory_order_relaxed)->distribute(element)) {
            return true;
          }
        }
      } else if (route_deep(root, element)) {
        return true;
      }
    }
    if (destination<T>* fallback = v.fallback_target.load(std::memory_order_relaxed)) {
      fallback->distribute(element);
    }
    return false;
  }

  // Out of line: most routers fit in one leaf.
  LUMO_DETAIL_NOINLINE static bool route_deep(const tree_node* root, const T& element) {
    auto call = [&element](destination<T>* d) { return d->distribute(element); };
    return tree::visit(root, call);
  }

  // The destination that add_destination adds, before it takes it.
  template <typename D>
  static destination<T>* peek(const std::unique_ptr<destination<T>>& made, const D& d) noexcept {
    if constexpr (detail::kind_of<T, D>() == detail::destination_kind::owning_pointer) {
      return d.get();
    } else {
      return made.get();
    }
  }

  // A version with tree `root` and the default of `now`, unless removed: a
  // spare one if there is one. Under the lock.
  std::unique_ptr<version> next_version(const version& now, tree_node* root) {
    std::unique_ptr<version> next;
    if (spare_versions_ != nullptr) {
      next.reset(std::exchange(spare_versions_, spare_versions_->next_retired));
      --spare_version_count_;
      next->fallback_target.store(nullptr, std::memory_order_relaxed);
      next->fallback_node = nullptr;
      next->birth.store(0, std::memory_order_relaxed);
      next->retired_at = 0;
      next->next_retired = nullptr;
    } else {
      next = std::make_unique<version>();
    }
    next->root = root;
    if (now.fallback_node != nullptr && !now.fallback_node->removed) {
      next->fallback_node = now.fallback_node;
      next->fallback_target.store(now.fallback_node->dest, std::memory_order_relaxed);
    }
    return next;
  }

  // Keeps `v`, which no routing can read any more, for a later change, or
  // frees it when enough are kept. Under the lock.
  void spare_version(version* v) noexcept {
    if (spare_version_count_ == spare_versions_kept) {
      delete v;
      return;
    }
    v->next_retired = spare_versions_;
    spare_versions_ = v;
    ++spare_version_count_;
  }

  // Points `n`'s target in `v` at the stand-in, if `v` holds it.
  static void silence(version& v, const node* n) noexcept {
    if (std::atomic<destination<T>*>* target = tree::find(v.root, n)) {
      target->store(&detail::removed_destination<T>::instance, std::memory_order_relaxed);
    }
  }

  // Points the target of the live destination `id` at the stand-in
  // (`block`) or back at the destination, in the current tree and in those
  // that the calling thread's routings under way read; returns whether the
  // destination is in this router. A routing that starts after this returns
  // reads the current tree or a later one, whose leaves later changes copied
  // from it under the lock, and the caller's own synchronisation orders this
  // store before that routing's load of the target, so the relaxed load
  // sees it. A restored destination was published with its node, before any
  // tree that holds it.
  bool redirect(destination_id id, bool block) noexcept {
    if (!id) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(writer_);
    node* const found = index_.find(id);
    if (found == nullptr) {
      return false;
    }
    found->blocked = block;
    destination<T>* const to = block ? &detail::removed_destination<T>::instance : found->dest;
    auto point = [found, to](version& v) {
      if (std::atomic<destination<T>*>* target = tree::find(v.root, found)) {
        target->store(to, std::memory_order_relaxed);
      }
    };
    point(*current_.load(std::memory_order_relaxed));
    for_own_readings(point);
    return true;
  }

  static void silence_all(version& v) noexcept {
    auto stand_in = [](node*, std::atomic<destination<T>*>& target) {
      target.store(&detail::removed_destination<T>::instance, std::memory_order_relaxed);
    };
    tree::each(v.root, stand_in);
    v.fallback_target.store(nullptr, std::memory_order_relaxed);
  }

  // Marks the default of `now` removed, adds it to `gone`, and silences it in
  // `now` and in the versions this thread's routings read. Under the lock.
  void drop_default(version& now, removal& gone) noexcept {
    node* old = now.fallback_node;
    if (old == nullptr || old->removed) {
      return;
    }
    old->removed = true;
    gone.add(old);
    now.fallback_target.store(nullptr, std::memory_order_relaxed);
    for_own_readings([old](version& v) {
      if (v.fallback_node == old) {
        v.fallback_target.store(nullptr, std::memory_order_relaxed);
      }
    });
  }

  // Takes out of the tree the removed nodes that a removal without memory
  // left in a crowded leaf, one change each, as far as memory allows. Under
  // the lock.
  void purge_tombstones() noexcept {
    if (LUMO_DETAIL_UNLIKELY(tombstones_ != nullptr)) {
      purge_tombstones_now();
    }
  }

  LUMO_DETAIL_NOINLINE void purge_tombstones_now() noexcept {
    while (tombstones_ != nullptr) {
      node* const n = tombstones_;
      version* now = current_.load(std::memory_order_relaxed);
      LUMO_DETAIL_TRY {
        typename tree::edit e(spares_, &dead_);
        tree_node* root = tree::erase(now->root, n, e);
        std::unique_ptr<version> next = next_version(*now, root);
        // Takes `n` off the list, and any other listed node of its leaf.
        node* const dropped = left_out(e);
        publish(next.release(), e.keep(next_epoch()), dropped);
      }
      LUMO_DETAIL_CATCH(const std::bad_alloc&) { return; }
    }
  }

  // The nodes that `e`'s erase or insert left out of the tree, chained
  // through next_retired for publish(), and taken off the list of
  // tombstones. Under the lock.
  node* left_out(const typename tree::edit& e) noexcept {
    node* dropped = nullptr;
    e.each_left_out([this, &dropped](node* n) {
      if (n->listed) {
        node** link = &tombstones_;
        while (*link != n) {
          link = &(*link)->next_retired;
        }
        *link = n->next_retired;
        n->listed = false;
      }
      n->next_retired = dropped;
      dropped = n;
    });
    return dropped;
  }

  // The epoch that the next change will advance to. Under the lock.
  std::uint64_t next_epoch() const noexcept { return epoch_.load(std::memory_order_relaxed) + 1; }

  // Advances the epoch after silencing in place: routings that read the new
  // epoch see the silenced targets. Returns it. Under the lock.
  std::uint64_t advance_without_publishing() noexcept {
    const std::uint64_t at = next_epoch();
    epoch_.store(at, std::memory_order_seq_cst);
    collect(false);
    return at;
  }

  // Publishes `next` and retires what it no longer holds: the version it
  // replaces, the tree nodes `replaced` (chained through next_retired) and
  // the nodes `dropped` (likewise), and the replaced version's default if
  // `next` does not hold it. Then frees what no routing can still read.
  // Returns the epoch of `next`. Under the lock.
  std::uint64_t publish(version* next, tree_node* replaced, node* dropped) noexcept {
    // The version first, then the epoch: a routing that reads an epoch, then
    // the version, then the same epoch again holds that epoch's version or
    // the next; one that reads the new epoch never holds the old version.
    const std::uint64_t at = next_epoch();
    next->birth.store(at, std::memory_order_relaxed);
    version* old = current_.exchange(next, std::memory_order_seq_cst);
    // Release is enough: the exchange orders this change against the
    // announcements it reads next. A routing that reads the new epoch reads
    // this version or a later one; one that reads a later version, written
    // by a change that took the lock after this one, reads this epoch or a
    // later one when it reads the epoch again.
    epoch_.store(at, std::memory_order_release);
    if (old->fallback_node != nullptr && old->fallback_node != next->fallback_node) {
      old->fallback_node->next_retired = dropped;
      dropped = old->fallback_node;
    }
    if (old != &empty_) {
      old->retired_at = at;
      old->next_retired = retired_versions_;
      retired_versions_ = old;
      ++retired_since_collect_;
    }
    while (replaced != nullptr) {
      tree_node* const n = replaced;
      replaced = n->next_retired;
      n->retired_at = at;
      n->next_retired = retired_nodes_;
      retired_nodes_ = n;
      ++retired_since_collect_;
    }
    while (dropped != nullptr) {
      node* const n = dropped;
      dropped = n->next_retired;
      n->dropped_at = at;
      n->next_retired = retired_owners_;
      retired_owners_ = n;
      ++retired_since_collect_;
    }
    collect(false);
    return at;
  }

  // Whether a routing under way may hold what the versions of epochs
  // [birth, retired_at) held.
  bool reachable(std::uint64_t birth, std::uint64_t retired_at) const noexcept {
    return readers_.holding(birth, retired_at).slot != nullptr;
  }

  // Called when the heavy fence failed after routings began to end with the
  // light one (a sandbox that refuses it only from some point on): from now
  // on this router's routings end with a full fence. A routing that ended
  // lightly just before may still look inside for a moment; giving the
  // other threads a few turns lets that withdrawal show before the caller
  // looks again. Only what such a routing could reach can then wait, at
  // worst, for the router's own end.
  LUMO_DETAIL_NOINLINE void stop_light_exits() noexcept {
    // Slots made from now on never use the light side: the fence says
    // unavailable.
    light_exits_stopped_ = true;
    readers_.stop_light_exits();
    for (int i = 0; i < 16; ++i) {
      std::this_thread::yield();
    }
  }

  // Called by the change that removed `gone`, after it let go of writer_:
  // destroys at once the destinations that no routing can reach any more,
  // and leaves the others to the routings that can, the last of which
  // destroys each as it ends. The routings that started after a destination
  // was added and those that ended before it was removed never hold it back.
  void dispose(removal& gone) noexcept {
    // Most removals find no routing that could reach what they removed, and
    // destroy it at once without the lock. A routing found outside has
    // either ended, its withdrawal (read here) following its calls, or not
    // yet announced itself, and then reads a version published before this
    // look, or the silenced targets of the current one. Only a removal that
    // finds one inside needs the routings to look for what it leaves them.
    for (node* n = gone.first; n != nullptr; n = n->next_removed) {
      n->retired_at = gone.retired_at;
    }
    if (LUMO_DETAIL_LIKELY(readers_.all_outside())) {
      destroy(gone.first);
    } else {
      dispose_seen(gone);
    }
  }

  // dispose() when a routing may be under way. Out of line: most removals
  // find none.
  LUMO_DETAIL_NOINLINE void dispose_seen(removal& gone) noexcept {
    bool seen = false;
    for (node* n = gone.first; n != nullptr; n = n->next_removed) {
      seen = seen || reachable(n->birth, n->retired_at);
    }
    if (!seen) {
      destroy(gone.first);
      return;
    }
    // Both kept in the order of removal, which is the order of destruction:
    // clear() destroys the default first, then in visiting order.
    node* unreachable = nullptr;
    node** unreachable_tail = &unreachable;
    node* waiting = nullptr;
    node** waiting_tail = &waiting;
    {
      const std::lock_guard<std::mutex> lock(reclaimer_);
      // Announced before the readers are read, against ~reading.
      const std::uint64_t latest = pending_latest_.load(std::memory_order_relaxed);
      pending_latest_.store(std::max(latest, gone.retired_at), std::memory_order_seq_cst);
      bool held = false;
      for (node* n = gone.first; n != nullptr; n = n->next_removed) {
        held = held || reachable(n->birth, n->retired_at);
      }
      // A routing seen inside may have withdrawn with the light fence, its
      // withdrawal not yet visible here: after the heavy one, it is, or that
      // routing will see pending_latest_. With none seen, this look decides:
      // a second one could see an announcement torn between two routings.
      if (held && !detail::process_fence::heavy() && !light_exits_stopped_) {
        stop_light_exits();
      }
      for (node* n = gone.first; n != nullptr;) {
        node* const next = n->next_removed;
        n->next_removed = nullptr;
        if (held && reachable(n->birth, n->retired_at)) {
          *waiting_tail = n;
          waiting_tail = &n->next_removed;
        } else {
          *unreachable_tail = n;
          unreachable_tail = &n->next_removed;
        }
        n = next;
      }
      if (waiting != nullptr) {
        leave_pending(waiting, waiting_tail, gone.retired_at);
      }
      pending_latest_.store(pending_ != nullptr ? pending_->retired_at : 0, std::memory_order_relaxed);
    }
    destroy(unreachable);
  }

  // Puts the chain [first, *last) of nodes retired at `retired_at` into
  // `pending_`, which is kept newest first by retired_at, so that a routing
  // ending looks only at what was removed since it started. Changes retire
  // in order, so the chain nearly always goes first. Under reclaimer_.
  void leave_pending(node* first, node** last, std::uint64_t retired_at) noexcept {
    node** link = &pending_;
    while (*link != nullptr && (*link)->retired_at > retired_at) {
      link = &(*link)->next_removed;
    }
    *last = *link;
    *link = first;
  }

  // Called as a routing that announced [lo, hi] ends, when a destination it
  // could reach waits: destroys those that no routing can reach now. Looks
  // only at what was removed since the routing started.
  LUMO_DETAIL_NOINLINE void destroy_unreachable(std::uint64_t lo, std::uint64_t hi) noexcept {
    node* unreachable = nullptr;
    node** unreachable_tail = &unreachable;
    {
      const std::lock_guard<std::mutex> lock(reclaimer_);
      node** link = &pending_;
      while (*link != nullptr && (*link)->retired_at > lo) {
        node* const n = *link;
        // Left to the routings that could reach it, if this one could not.
        if (n->birth <= hi && !reachable(n->birth, n->retired_at)) {
          *link = n->next_removed;
          n->next_removed = nullptr;
          *unreachable_tail = n;
          unreachable_tail = &n->next_removed;
        } else {
          link = &n->next_removed;
        }
      }
      pending_latest_.store(pending_ != nullptr ? pending_->retired_at : 0, std::memory_order_relaxed);
    }
    destroy(unreachable);
  }

  // Destroys the destinations of a chain of removed nodes, with no lock held:
  // their destructors may call this router.
  static void destroy(node* n) noexcept {
    while (n != nullptr) {
      node* const next = n->next_removed;
      n->drop_destination();
      unshare(n);
      n = next;
    }
  }

  // Gives up one of a removed node's two owners. An owner that reads one
  // owner left is the last, the other having gone for good, and needs no
  // read-modify-write.
  static void unshare(node* n) noexcept {
    if (n->owners.load(std::memory_order_acquire) == 1 || n->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      free_node(n);
    }
  }

  // Frees what no reader inside may hold, and notes the reader that entered
  // first among those that keep the rest. A routing holds back only what the
  // versions it read held. A pass looks at everything retired, so it runs
  // once as much has been retired since the last one as that one kept:
  // each change pays for a bounded share of it, however much a routing that
  // stays inside a destination holds back. `force` runs one regardless. A
  // change that finds no routing under way lets go of everything retired,
  // each item once: a bounded share too. What goes is kept, a few, for the
  // next changes to fill. Under the lock.
  void collect(bool force) noexcept {
    if (readers_.all_outside()) {
      recycle_retired();
    } else {
      collect_held(force);
    }
  }

  // collect() when a routing may be under way. Out of line: most changes
  // find none.
  LUMO_DETAIL_NOINLINE void collect_held(bool force) noexcept {
    detail::reader_table::holder kept_by;
    std::size_t kept = 0;
    // The readers inside, read once for the whole pass: they can hold only
    // what was retired before they are read, and every item here was.
    constexpr std::size_t most_read = 16;
    detail::reader_table::interval inside[most_read];
    const std::size_t count = readers_.inside(inside, most_read);
    if (count == 0) {
      recycle_retired();
      return;
    }
    // Versions on every change: routings hold few of them, and removals look
    // through those left.
    const bool full = force || retired_since_collect_ >= std::max<std::size_t>(kept_at_collect_, 32);
    auto holder_of = [&](std::uint64_t birth, std::uint64_t retired_at) {
      if (count > most_read) {
        return readers_.holding(birth, retired_at);
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (inside[i].lo < retired_at && inside[i].hi >= birth) {
          return detail::reader_table::holder{inside[i].slot, inside[i].lo};
        }
      }
      return detail::reader_table::holder{};
    };
    auto keep_or = [&](auto*& chain, std::uint64_t (*birth)(const void*), std::uint64_t (*end)(const void*),
                       auto free_one) {
      auto** link = &chain;
      while (*link != nullptr) {
        auto* item = *link;
        const detail::reader_table::holder h = holder_of(birth(item), end(item));
        if (h.slot == nullptr) {
          *link = item->next_retired;
          free_one(item);
        } else {
          if (kept_by.slot == nullptr || h.lo < kept_by.lo) {
            kept_by = h;
          }
          ++kept;
          link = &item->next_retired;
        }
      }
    };
    keep_or(
        retired_versions_,
        [](const void* v) { return static_cast<const version*>(v)->birth.load(std::memory_order_relaxed); },
        [](const void* v) { return static_cast<const version*>(v)->retired_at; },
        [this](version* v) { spare_version(v); });
    if (!full) {
      return;
    }
    keep_or(
        retired_nodes_, [](const void* n) { return static_cast<const tree_node*>(n)->birth; },
        [](const void* n) { return static_cast<const tree_node*>(n)->retired_at; },
        [this](tree_node* n) { spares_.give(n); });
    keep_or(
        retired_owners_, [](const void* n) { return static_cast<const node*>(n)->birth; },
        [](const void* n) { return static_cast<const node*>(n)->dropped_at; }, [](node* n) { unshare(n); });
    kept_at_collect_ = kept;
    retired_since_collect_ = 0;
    note_blocker(kept_by);
    const bool waiting = kept != 0;
    if (retired_waiting_.load(std::memory_order_relaxed) != waiting) {
      retired_waiting_.store(waiting, std::memory_order_release);
    }
  }

  // Notes the reader that keeps what waits. Routing threads read these on
  // every routing: store only what changes, so that a collect that frees
  // nothing costs them no cache misses.
  void note_blocker(const detail::reader_table::holder& kept_by) noexcept {
    if (kept_by.slot == nullptr) {
      return;
    }
    if (blocker_.load(std::memory_order_relaxed) != kept_by.slot) {
      blocker_.store(kept_by.slot, std::memory_order_relaxed);
    }
    if (blocker_lo_.load(std::memory_order_relaxed) != kept_by.lo) {
      blocker_lo_.store(kept_by.lo, std::memory_order_relaxed);
    }
  }

  friend struct detail::subscription_access;

  // This router's anchor, made on its first subscription; two threads that
  // make the first at once agree on one. Strong guarantee.
  detail::subscription_anchor& share_anchor() {
    detail::subscription_anchor* a = anchor_.load(std::memory_order_acquire);
    if (a == nullptr) {
      auto made = std::make_unique<detail::subscription_anchor>(this, &remove_by_anchor);
      if (anchor_.compare_exchange_strong(a, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        a = made.release();
      }
    }
    return *a;
  }

  static bool remove_by_anchor(void* r, destination_id id) noexcept {
    return static_cast<concurrent_router*>(r)->remove_destination(id);
  }

  // Called by a collect that found no routing under way, which can hold
  // nothing retired: lets go of all of it, keeping what the next changes
  // may fill. O(retired), which all goes.
  void recycle_retired() noexcept {
    while (retired_versions_ != nullptr) {
      spare_version(std::exchange(retired_versions_, retired_versions_->next_retired));
    }
    while (retired_nodes_ != nullptr) {
      spares_.give(std::exchange(retired_nodes_, retired_nodes_->next_retired));
    }
    while (retired_owners_ != nullptr) {
      unshare(std::exchange(retired_owners_, retired_owners_->next_retired));
    }
    kept_at_collect_ = 0;
    retired_since_collect_ = 0;
    if (retired_waiting_.load(std::memory_order_relaxed)) {
      retired_waiting_.store(false, std::memory_order_release);
    }
  }

  // Frees everything retired, as the router is destroyed.
  void free_retired() noexcept {
    while (retired_versions_ != nullptr) {
      delete std::exchange(retired_versions_, retired_versions_->next_retired);
    }
    while (retired_nodes_ != nullptr) {
      tree::free(std::exchange(retired_nodes_, retired_nodes_->next_retired));
    }
    while (retired_owners_ != nullptr) {
      unshare(std::exchange(retired_owners_, retired_owners_->next_retired));
    }
  }

  // Whether the routing that kept what was retired at the last collect has
  // ended, so that a collect now may free it. Until it has, ending routings
  // do not try: while one thread is preempted inside a routing, the others
  // would otherwise take the lock after every element and free nothing. A
  // missed try_lock or a torn read of the two fields only means that the
  // next ending routing asks again; once no routing is under way, every
  // slot reads 0 and the next one collects.
  bool blocker_has_left() const noexcept {
    const detail::reader_slot* slot = blocker_.load(std::memory_order_relaxed);
    return slot == nullptr || slot->lo.load(std::memory_order_relaxed) != blocker_lo_.load(std::memory_order_relaxed);
  }

  // Called by a reader leaving while retired things wait: collects once the
  // reader that kept them has left, unless another thread holds the lock (a
  // writer collects itself; if a reader still keeps something, the routing
  // that ends after it asks again). Out of line, to keep routing's code
  // small.
  LUMO_DETAIL_NOINLINE void collect_after_reading() noexcept {
    if (!blocker_has_left()) {
      return;
    }
    std::unique_lock<std::mutex> lock(writer_, std::try_to_lock);
    if (lock.owns_lock()) {
      collect(true);
    }
  }

  // The router keeps what routing reads off the cache lines of anything
  // else that is written often, its own writers' fields and the objects
  // around it, with padding rather than alignment: an over-aligned type
  // would make every `new` of it an aligned allocation.
  static constexpr std::size_t line = 64;
  char padding_before_[line] = {};

  // Read by every routing; written once per change. Kept apart from what
  // writers change several times per change, so that routing threads miss
  // it once per change, not once per write.
  std::atomic<version*> current_{&empty_};
  std::atomic<std::uint64_t> epoch_{1};
  // What the tree's dead entries call, so that a change tells them from
  // blocked ones by their target alone, in whichever shared library it runs.
  // Never written once made, but routings that step over a dead entry read
  // it: next to what they read anyway, not among the writers' fields.
  detail::removed_destination<T> dead_;
  // The latest retired_at of the removed destinations that routings under
  // way may still call (pending_'s first); 0 for none.
  std::atomic<std::uint64_t> pending_latest_{0};
  std::atomic<bool> retired_waiting_{false};
  detail::reader_table readers_;
  // Read by ending routings while retired things wait.
  std::atomic<const detail::reader_slot*> blocker_{nullptr};
  std::atomic<std::uint64_t> blocker_lo_{0};
  char padding_after_[line] = {};

  mutable std::mutex writer_;
  // Retired, waiting until no routing can read them; under writer_.
  version* retired_versions_ = nullptr;
  tree_node* retired_nodes_ = nullptr;
  node* retired_owners_ = nullptr;
  std::size_t retired_since_collect_ = 0;
  std::size_t kept_at_collect_ = 0;
  // Tree nodes and versions that no routing can read any more, kept for
  // the next changes to fill; under writer_.
  typename tree::spares spares_;
  static constexpr std::size_t spare_versions_kept = 2;
  version* spare_versions_ = nullptr;
  std::size_t spare_version_count_ = 0;
  node* tombstones_ = nullptr;      // removed, left in a crowded leaf; under writer_
  detail::node_index<node> index_;  // the live destinations; under writer_
  std::uint64_t next_order_ = 0;    // under writer_
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> has_default_{false};
  std::atomic<detail::subscription_anchor*> anchor_{nullptr};  // null until the first subscription
  // The version of a router without destinations: current at first and
  // after clear(); never retired.
  version empty_;

  // Removed destinations that routings under way may still call.
  std::mutex reclaimer_;
  node* pending_ = nullptr;           // under reclaimer_, newest retired_at first
  bool light_exits_stopped_ = false;  // under reclaimer_
};

}  // namespace lumo

#endif  // LUMO_CONCURRENT_ROUTER_HPP
