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
#include <type_traits>
#include <utility>

#include "lumo/destination.hpp"
#include "lumo/destination_id.hpp"
#include "lumo/detail/basic_router.hpp"
#include "lumo/detail/epoch.hpp"
#include "lumo/detail/make_destination.hpp"
#include "lumo/detail/reader_table.hpp"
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
// nothing that another routing thread writes: it reads an immutable list of
// destinations, announcing only in a slot of its own thread which lists it
// may be reading. Changes build a new list, one at a time, and publish it.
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
// many routers it routes through. Making a router
// allocates nothing; a thread's first routing through it allocates the
// thread's slot there. Changes copy the list: O(n), and they wait for each
// other.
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

  // Every thread must have stopped using the router.
  ~concurrent_router() {
    // The current list holds every live node, and removed ones too while no
    // list without them has been published; those wait in the chain of
    // nodes removed since.
    snapshot* now = current_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < now->size; ++i) {
      if (!now->owners[i]->removed) {
        delete now->owners[i];
      }
    }
    if (now->fallback_node != nullptr && !now->fallback_node->removed) {
      delete now->fallback_node;
    }
    for (node* n = std::exchange(removed_since_publish_, nullptr); n != nullptr;) {
      node* const next = n->next_dropped;
      unshare(n);
      n = next;
    }
    if (now != &empty_) {
      delete now;
    }
    while (retired_ != nullptr) {
      snapshot* next = retired_->next_retired;
      release(retired_);
      retired_ = next;
    }
    destroy(std::exchange(pending_, nullptr));
  }

  // Adds a destination, as ordered_router<T>::add_destination does, and
  // returns its id. O(n): copies the list. Strong guarantee.
  template <typename D>
  destination_id add_destination(D&& d, unsigned int priority) {
    if constexpr (detail::check_destination_argument<T, D>()) {
      detail::check_destination_value<T>(d);
      std::unique_ptr<destination<T>> made = detail::make_destination<T>(std::forward<D>(d));
      auto fresh_node = std::make_unique<node>();
      const destination_id id = detail::id_source::next();
      const std::lock_guard<std::mutex> lock(writer_);
      snapshot* now = current_.load(std::memory_order_relaxed);
      std::unique_ptr<snapshot> next = copy_of(*now, 1);
      // Nothing below throws.
      fresh_node->dest.reset(detail::take_destination<T>(made, d));
      fresh_node->id = id;
      fresh_node->priority = priority;
      fresh_node->birth = next_epoch();
      place(*next, fresh_node.release());
      size_.fetch_add(1, std::memory_order_release);
      publish(std::move(next));
      return id;
    } else {
      return destination_id();
    }
  }

  // Makes `d` the default, as ordered_router<T>::set_default does. O(n):
  // copies the list. Strong guarantee.
  template <typename D>
  void set_default(D&& d) {
    if constexpr (detail::check_destination_argument<T, D>()) {
      detail::check_destination_value<T>(d);
      std::unique_ptr<destination<T>> made = detail::make_destination<T>(std::forward<D>(d));
      auto fresh_node = std::make_unique<node>();
      removal gone;
      {
        const std::lock_guard<std::mutex> lock(writer_);
        snapshot* now = current_.load(std::memory_order_relaxed);
        std::unique_ptr<snapshot> next = copy_of(*now, 0);
        // Nothing below throws.
        fresh_node->dest.reset(detail::take_destination<T>(made, d));
        silence_default(gone);
        fresh_node->birth = next_epoch();
        next->fallback_node = fresh_node.release();
        next->fallback_target.store(next->fallback_node->dest.get(), std::memory_order_relaxed);
        has_default_.store(true, std::memory_order_release);
        gone.retired_at = publish(std::move(next));
      }
      dispose(gone);
    }
  }

  // Removes the destination named `id` and returns whether it was there.
  // O(n) for each list that routings under way may still read (one or two
  // per routing, besides the current one).
  bool remove_destination(destination_id id) noexcept {
    if (!id) {
      return false;
    }
    removal gone;
    {
      const std::lock_guard<std::mutex> lock(writer_);
      snapshot* now = current_.load(std::memory_order_relaxed);
      node* found = nullptr;
      for (std::size_t i = 0; i < now->size && found == nullptr; ++i) {
        if (now->owners[i]->id == id && !now->owners[i]->removed) {
          found = now->owners[i];
        }
      }
      if (found == nullptr) {
        return false;
      }
      drop(found, gone);
      silence([found](const node* n) { return n == found; });
      size_.fetch_sub(1, std::memory_order_release);
      gone.retired_at = replace_or_keep_silenced(now);
    }
    dispose(gone);
    return true;
  }

  // Removes the default and returns whether there was one. O(n).
  bool remove_default() noexcept {
    removal gone;
    {
      const std::lock_guard<std::mutex> lock(writer_);
      snapshot* now = current_.load(std::memory_order_relaxed);
      if (now->fallback_node == nullptr || now->fallback_node->removed) {
        return false;
      }
      silence_default(gone);
      has_default_.store(false, std::memory_order_release);
      gone.retired_at = replace_or_keep_silenced(now);
    }
    dispose(gone);
    return true;
  }

  // Removes every destination and the default. O(n) for each list that
  // routings under way may still read.
  void clear() noexcept {
    removal gone;
    {
      const std::lock_guard<std::mutex> lock(writer_);
      snapshot* now = current_.load(std::memory_order_relaxed);
      silence_default(gone);
      for (std::size_t i = 0; i < now->size; ++i) {
        if (!now->owners[i]->removed) {
          drop(now->owners[i], gone);
        }
      }
      silence([](const node*) { return true; });
      size_.store(0, std::memory_order_release);
      has_default_.store(false, std::memory_order_release);
      gone.retired_at = replace_or_keep_silenced(now);
    }
    dispose(gone);
  }

  // Routes `element`; returns true when a destination stopped it. See the
  // class comment for what it is offered to. O(1) besides the destinations
  // visited; allocates only on a thread's first routing.
  bool distribute(const T& element) {
    const reading r(*this);
    return route(*r.list(), element);
  }

  // Routes the element `*it`, as router<T>::distribute(it) does.
  template <typename Iterator, std::enable_if_t<detail::takes_iterator<Iterator, T>, int> = 0>
  bool distribute(Iterator it) {
    static_assert(detail::yields_element<Iterator, T>::value, LUMO_DETAIL_ITERATOR_MESSAGE);
    if constexpr (detail::yields_element<Iterator, T>::value) {
      auto&& element = *it;
      const reading r(*this);
      return route(*r.list(), element);
    } else {
      return false;
    }
  }

  // Routes each element of [first, last) in order, each as a routing of its
  // own: an element sees the changes that returned before its routing
  // started.
  template <typename Iterator>
  void distribute(Iterator first, Iterator last) {
    static_assert(detail::yields_element<Iterator, T>::value, LUMO_DETAIL_ITERATOR_MESSAGE);
    if constexpr (detail::yields_element<Iterator, T>::value) {
      for (; first != last; ++first) {
        auto&& element = *first;
        const reading r(*this);
        route(*r.list(), element);
      }
    }
  }

  // A moment's count of the destinations, not counting the default. O(1).
  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  bool empty() const noexcept { return size() == 0; }
  bool has_default() const noexcept { return has_default_.load(std::memory_order_acquire); }

 private:
  // Owns one destination. Routing never touches nodes, and changes only
  // read them until they remove one, so a node's cache line is not written
  // while its destination is in use.
  //
  // A removed node has two owners: the list that dropped it, which frees it
  // when no routing can read that list, and the destruction of its
  // destination, which runs where the class comment says. The second of the
  // two frees the node.
  struct node {
    std::unique_ptr<destination<T>> dest;
    destination_id id;
    unsigned int priority = 0;
    bool removed = false;
    node* next_dropped = nullptr;  // under writer_
    node* next_removed = nullptr;  // in one removal, then under reclaimer_
    std::uint64_t birth = 0;       // the epoch of the first list that holds it
    std::uint64_t retired_at = 0;  // the epoch of the first list without it
    std::atomic<unsigned char> owners{2};
  };

  // The nodes that one change removed, all retired at the same epoch.
  struct removal {
    removal() = default;
    removal(const removal&) = delete;
    removal& operator=(const removal&) = delete;

    node* first = nullptr;  // in the order of removal
    node** tail = &first;
    std::uint64_t retired_at = 0;
  };

  // A list of destinations in visiting order. Never changed once published,
  // except that removal points targets at the stand-in. Routing reads only
  // `targets`, which is kept dense: after a change, each routing thread
  // fetches a few cache lines of it, not the writers' bookkeeping.
  struct snapshot {
    std::size_t size = 0;
    // What routing calls: each destination, or a stand-in once it is removed.
    std::unique_ptr<std::atomic<destination<T>*>[]> targets;
    std::unique_ptr<node*[]> owners;  // writers only
    std::atomic<destination<T>*> fallback_target{nullptr};
    node* fallback_node = nullptr;
    std::uint64_t birth = 0;
    std::uint64_t retired_at = 0;
    snapshot* next_retired = nullptr;
    // The removed nodes this list holds and the one that replaced it does
    // not; freed with it. Older lists that hold them are freed no later.
    node* dropped = nullptr;
  };

  // Announces, in the calling thread's slot, the epochs of the lists its
  // routing may read: from the epoch its outermost routing started in, up to
  // the epoch of the latest list it read. The outermost routing withdraws the
  // announcement when it ends, and then destroys what it alone could still
  // reach.
  class reading {
   public:
    explicit reading(concurrent_router& r) : router_(r) {
      slot_ = r.readers_.find(detail::thread_number::of_this_thread());
      if (LUMO_DETAIL_UNLIKELY(slot_ == nullptr)) {
        slot_ = &r.slot_of_this_thread();
      }
      // The announcement must be visible before the list is read, and the
      // list read after it; seq_cst on both orders them against writers.
      const std::uint64_t e = r.epoch_.load(std::memory_order_acquire);
      if (slot_->depth++ == 0) {
        slot_->hi.store(e, std::memory_order_relaxed);
        slot_->lo.store(e, std::memory_order_seq_cst);
      } else if (e > slot_->hi.load(std::memory_order_relaxed)) {
        slot_->hi.store(e, std::memory_order_seq_cst);
      }
      list_ = r.current_.load(std::memory_order_seq_cst);
      // Writers advance the epoch before they publish: an unchanged epoch
      // means the list read is no newer than the one announced.
      if (LUMO_DETAIL_UNLIKELY(r.epoch_.load(std::memory_order_seq_cst) != e)) {
        list_ = r.catch_up(*slot_);
      }
    }
    reading(const reading&) = delete;
    reading& operator=(const reading&) = delete;
    ~reading() {
      if (--slot_->depth == 0) {
        const std::uint64_t lo = slot_->lo.load(std::memory_order_relaxed);
        // seq_cst, against dispose(): either a removal sees that this
        // routing has left, or this routing sees what the removal left for
        // the routings that could reach it.
        slot_->lo.store(0, std::memory_order_seq_cst);
        if (LUMO_DETAIL_UNLIKELY(slot_->temporary != 0)) {
          give_back(*slot_);
        }
        if (router_.retired_waiting_.load(std::memory_order_acquire)) {
          router_.collect_after_reading();
        }
        if (LUMO_DETAIL_UNLIKELY(lo <= router_.pending_latest_.load(std::memory_order_seq_cst))) {
          router_.destroy_unreachable(lo, slot_->hi.load(std::memory_order_relaxed));
        }
      }
    }
    const snapshot* list() const noexcept { return list_; }

   private:
    // Out of line, to keep routing's code small.
    LUMO_DETAIL_NOINLINE static void give_back(detail::reader_slot& s) noexcept {
      detail::number_domain::give_back(std::exchange(s.temporary, 0));
    }

    concurrent_router& router_;
    detail::reader_slot* slot_;
    const snapshot* list_;
  };

  // Called when a change published a list while a routing announced its
  // epoch: announces the latest epoch and reads again, until the epoch holds
  // still across the reading.
  LUMO_DETAIL_NOINLINE const snapshot* catch_up(detail::reader_slot& slot) noexcept {
    for (;;) {
      const std::uint64_t e = epoch_.load(std::memory_order_seq_cst);
      slot.hi.store(e, std::memory_order_seq_cst);
      const snapshot* list = current_.load(std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == e) {
        return list;
      }
    }
  }

  // The calling thread's slot when it has none yet, or has no number: claims
  // one, for good or (once the thread's own is given back) for this routing
  // alone, and makes the slot. May throw std::bad_alloc.
  LUMO_DETAIL_NOINLINE detail::reader_slot& slot_of_this_thread() {
    const detail::thread_number& mine = detail::thread_number::of_this_thread();
    if (mine.number != 0) {
      return readers_.make(mine);
    }
    const detail::thread_number claimed = detail::thread_number::claim();
    if (!claimed.ended) {
      return readers_.make(claimed);
    }
    try {
      detail::reader_slot& s = readers_.make(claimed);
      s.temporary = claimed.number;
      return s;
    } catch (...) {
      detail::number_domain::give_back(claimed.number);
      throw;
    }
  }

  static bool route(const snapshot& s, const T& element) {
    const std::atomic<destination<T>*>* p = s.targets.get();
    const std::atomic<destination<T>*>* const last = p + s.size;
    for (; p != last; ++p) {
      if (p->load(std::memory_order_relaxed)->distribute(element)) {
        return true;
      }
    }
    if (destination<T>* fallback = s.fallback_target.load(std::memory_order_relaxed)) {
      fallback->distribute(element);
    }
    return false;
  }

  // A copy of the live destinations and default of `s`, with room for
  // `extra` more destinations. Allocates; changes nothing.
  static std::unique_ptr<snapshot> copy_of(const snapshot& s, std::size_t extra) {
    auto copy = std::make_unique<snapshot>();
    copy->targets.reset(new std::atomic<destination<T>*>[s.size + extra]);
    copy->owners.reset(new node*[s.size + extra]);
    for (std::size_t i = 0; i < s.size; ++i) {
      node* const n = s.owners[i];
      if (!n->removed) {
        copy->targets[copy->size].store(n->dest.get(), std::memory_order_relaxed);
        copy->owners[copy->size++] = n;
      }
    }
    if (s.fallback_node != nullptr && !s.fallback_node->removed) {
      copy->fallback_node = s.fallback_node;
      copy->fallback_target.store(s.fallback_node->dest.get(), std::memory_order_relaxed);
    }
    return copy;
  }

  // Inserts `added` after every destination of the same or a higher priority.
  static void place(snapshot& s, node* added) noexcept {
    std::size_t at = s.size;
    while (at > 0 && s.owners[at - 1]->priority < added->priority) {
      s.targets[at].store(s.targets[at - 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
      s.owners[at] = s.owners[at - 1];
      --at;
    }
    s.targets[at].store(added->dest.get(), std::memory_order_relaxed);
    s.owners[at] = added;
    ++s.size;
  }

  // Points every target whose node `which` picks, in every list a routing
  // may still read, at the stand-in.
  template <typename Which>
  void silence(Which which) noexcept {
    auto in = [&which](snapshot* s) {
      for (std::size_t i = 0; i < s->size; ++i) {
        if (which(s->owners[i])) {
          s->targets[i].store(&detail::removed_destination<T>::instance, std::memory_order_relaxed);
        }
      }
    };
    in(current_.load(std::memory_order_relaxed));
    for (snapshot* s = retired_; s != nullptr; s = s->next_retired) {
      in(s);
    }
  }

  void silence_default(removal& gone) noexcept {
    snapshot* now = current_.load(std::memory_order_relaxed);
    node* old = now->fallback_node;
    if (old == nullptr || old->removed) {
      return;
    }
    drop(old, gone);
    now->fallback_target.store(nullptr, std::memory_order_relaxed);
    for (snapshot* s = retired_; s != nullptr; s = s->next_retired) {
      if (s->fallback_node == old) {
        s->fallback_target.store(nullptr, std::memory_order_relaxed);
      }
    }
  }

  // After a removal: publishes a list without the removed nodes, or, when
  // memory runs out, keeps the current one, whose removed targets are
  // silenced already; the next change drops them. Returns the epoch after
  // which routings no longer reach the removed destinations. Under the lock.
  std::uint64_t replace_or_keep_silenced(const snapshot* now) noexcept {
    std::unique_ptr<snapshot> next;
    try {
      next = copy_of(*now, 0);
    } catch (const std::bad_alloc&) {
      // Routings that read the next epoch see the silenced targets.
      const std::uint64_t retired_at = next_epoch();
      epoch_.store(retired_at, std::memory_order_seq_cst);
      collect();
      return retired_at;
    }
    return publish(std::move(next));
  }

  // Marks `n` removed, and adds it to `gone`. Its node goes with the list
  // that is current when the next list is published, which no longer holds
  // it. Under the lock.
  void drop(node* n, removal& gone) noexcept {
    n->removed = true;
    *removed_tail_ = n;
    removed_tail_ = &n->next_dropped;
    *gone.tail = n;
    gone.tail = &n->next_removed;
  }

  // The epoch that the next change will advance to. Under the lock.
  std::uint64_t next_epoch() const noexcept { return epoch_.load(std::memory_order_relaxed) + 1; }

  // Publishes `next`, a copy of the current list without its removed nodes,
  // and retires the list it replaces, then frees the lists no reader can
  // still read. Returns the epoch of `next`, the first list without what was
  // removed. Under the lock.
  std::uint64_t publish(std::unique_ptr<snapshot> next) noexcept {
    // The epoch first: a routing that reads the epoch, then the list, then
    // the same epoch again holds a list no newer than that epoch.
    const std::uint64_t at = next_epoch();
    epoch_.store(at, std::memory_order_seq_cst);
    next->birth = at;
    snapshot* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    if (old == &empty_) {
      return at;  // nothing was ever removed from it
    }
    old->retired_at = at;
    old->dropped = std::exchange(removed_since_publish_, nullptr);
    removed_tail_ = &removed_since_publish_;
    old->next_retired = retired_;
    retired_ = old;
    collect();  // may free `old`
    return at;
  }

  // Whether a routing under way may hold what the lists of epochs
  // [birth, retired_at] held.
  bool reachable(std::uint64_t birth, std::uint64_t retired_at) const noexcept {
    return readers_.holding(birth, retired_at).slot != nullptr;
  }

  // Called by the change that removed `gone`, after it let go of writer_:
  // destroys at once the destinations that no routing can reach any more,
  // and leaves the others to the routings that can, the last of which
  // destroys each as it ends. The routings that started after a destination
  // was added and those that ended before it was removed never hold it back.
  void dispose(removal& gone) noexcept {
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
      for (node* n = gone.first; n != nullptr;) {
        node* const next = n->next_removed;
        n->retired_at = gone.retired_at;
        n->next_removed = nullptr;
        if (reachable(n->birth, n->retired_at)) {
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
      while (*link != nullptr && (*link)->retired_at >= lo) {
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
      n->dest.reset();
      unshare(n);
      n = next;
    }
  }

  // Gives up one of a removed node's two owners.
  static void unshare(node* n) noexcept {
    if (n->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete n;
    }
  }

  // Frees the retired lists that no reader inside may hold, and notes a
  // reader that keeps one of the rest. A routing holds back only the lists
  // published while it read, so they are few. Under the lock.
  void collect() noexcept {
    detail::reader_table::holder kept;
    snapshot** link = &retired_;
    while (*link != nullptr) {
      snapshot* s = *link;
      const detail::reader_table::holder h = readers_.holding(s->birth, s->retired_at);
      if (h.slot == nullptr) {
        *link = s->next_retired;
        release(s);
      } else {
        kept = h;
        link = &s->next_retired;
      }
    }
    // Routing threads read these on every routing: store only what changes,
    // so that a collect that frees nothing costs them no cache misses.
    const bool waiting = retired_ != nullptr;
    if (waiting) {
      if (blocker_.load(std::memory_order_relaxed) != kept.slot) {
        blocker_.store(kept.slot, std::memory_order_relaxed);
      }
      if (blocker_lo_.load(std::memory_order_relaxed) != kept.lo) {
        blocker_lo_.store(kept.lo, std::memory_order_relaxed);
      }
    }
    if (retired_waiting_.load(std::memory_order_relaxed) != waiting) {
      retired_waiting_.store(waiting, std::memory_order_release);
    }
  }

  // Whether the routing that kept a retired list at the last collect has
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

  // Called by a reader leaving while lists wait: collects once the reader
  // that kept them has left, unless another thread holds the lock (a writer
  // collects itself; if a reader still keeps a list, the routing that ends
  // after it asks again). Out of line, to keep routing's code small.
  LUMO_DETAIL_NOINLINE void collect_after_reading() noexcept {
    if (!blocker_has_left()) {
      return;
    }
    std::unique_lock<std::mutex> lock(writer_, std::try_to_lock);
    if (lock.owns_lock()) {
      collect();
    }
  }

  // Frees a list, and gives up its share of the nodes it dropped.
  static void release(snapshot* s) noexcept {
    for (node* n = s->dropped; n != nullptr;) {
      node* next = n->next_dropped;
      unshare(n);
      n = next;
    }
    delete s;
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
  std::atomic<snapshot*> current_{&empty_};
  std::atomic<std::uint64_t> epoch_{1};
  // The latest retired_at of the removed destinations that routings under
  // way may still call (pending_'s first); 0 for none.
  std::atomic<std::uint64_t> pending_latest_{0};
  std::atomic<bool> retired_waiting_{false};
  detail::reader_table readers_;
  // Read by ending routings while retired lists wait.
  std::atomic<const detail::reader_slot*> blocker_{nullptr};
  std::atomic<std::uint64_t> blocker_lo_{0};
  char padding_after_[line] = {};

  std::mutex writer_;
  snapshot* retired_ = nullptr;            // under writer_
  node* removed_since_publish_ = nullptr;  // under writer_
  node** removed_tail_ = &removed_since_publish_;
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> has_default_{false};
  // The list of a router that never had a destination; never retired.
  snapshot empty_;

  // Removed destinations that routings under way may still call.
  std::mutex reclaimer_;
  node* pending_ = nullptr;  // under reclaimer_, newest retired_at first
};

}  // namespace lumo

#endif  // LUMO_CONCURRENT_ROUTER_HPP
