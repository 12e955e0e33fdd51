// SPDX-License-Identifier: MIT
// Epoch-based reclamation for lumo::concurrent_router: readers announce the
// epoch they start in, writers retire what they replace with the epoch of
// the replacement, and free it once every reader still inside started
// later.

#ifndef LUMO_DETAIL_EPOCH_HPP
#define LUMO_DETAIL_EPOCH_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(_MSC_VER)
#define LUMO_DETAIL_NOINLINE __declspec(noinline)
#define LUMO_DETAIL_UNLIKELY(x) (x)
#else
#define LUMO_DETAIL_NOINLINE __attribute__((noinline))
#define LUMO_DETAIL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#endif

namespace lumo::detail {

// One reading thread's announcement: 0 while it is outside the router, else
// the epoch it entered in. Only its thread writes `announced`; writers read
// it. Slots are reused by later threads and freed with the registry.
struct alignas(64) reader_slot {
  std::atomic<std::uint64_t> announced{0};
  std::atomic<bool> taken{true};
  reader_slot* next = nullptr;
};

// The slots of one router, shared by the router and by the threads that have
// read through it, so that a thread may end after the router and a router
// after the thread.
class reader_registry {
 public:
  reader_registry() = default;
  reader_registry(const reader_registry&) = delete;
  reader_registry& operator=(const reader_registry&) = delete;
  ~reader_registry() {
    for (reader_slot* s = head_.load(std::memory_order_acquire); s != nullptr;) {
      reader_slot* next = s->next;
      delete s;
      s = next;
    }
  }

  // A slot for the calling thread: a free one if there is one, else a new
  // one. Lock-free; allocates only when every slot is taken.
  reader_slot* claim() {
    for (reader_slot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      bool expected = false;
      if (!s->taken.load(std::memory_order_relaxed) &&
          s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return s;
      }
    }
    auto* s = new reader_slot;
    s->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return s;
  }

  // The reader inside that entered first: its slot and the epoch it
  // announced, or {nullptr, UINT64_MAX} when no reader is inside.
  struct announcement {
    const reader_slot* slot = nullptr;
    std::uint64_t epoch = UINT64_MAX;
  };
  announcement oldest_reader() const noexcept {
    announcement oldest;
    for (reader_slot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      const std::uint64_t e = s->announced.load(std::memory_order_seq_cst);
      if (e != 0 && e < oldest.epoch) {
        oldest = {s, e};
      }
    }
    return oldest;
  }

  std::atomic<bool> router_alive{true};

 private:
  std::atomic<reader_slot*> head_{nullptr};
};

// What a thread knows of one router: its slot there and how deeply its
// routings through that router are nested. Written by every outermost
// routing, so it has cache lines of its own: next to a router's
// destinations it would slow down every other thread reading them.
struct alignas(64) reader_binding {
  std::shared_ptr<reader_registry> registry;
  reader_slot* slot;
  unsigned depth;
  // Made for one outermost routing only, by a thread whose bindings have
  // been destroyed; the routing gives it up when it ends.
  bool for_one_routing;
};

// The calling thread's bindings. When the thread ends, its slots are given
// back for other threads to use.
class reader_bindings {
 public:
  reader_bindings() = default;
  reader_bindings(const reader_bindings&) = delete;
  reader_bindings& operator=(const reader_bindings&) = delete;
  ~reader_bindings() {
    last_used() = {nullptr, nullptr, true};
    for (const auto& b : list_) {
      b->slot->taken.store(false, std::memory_order_release);
    }
  }

  // The calling thread's binding for the router whose registry is
  // `registry`, made on first use (which may throw std::bad_alloc). Bindings
  // of routers that have gone are dropped then. Once the thread's bindings
  // have been destroyed, as it ends, a routing from a later thread_local
  // destructor gets one for itself alone; the routing hands it to
  // `end_of_routing`.
  static reader_binding& of_this_thread(const std::shared_ptr<reader_registry>& registry) {
    // Every routing asks, nearly always for the router it asked for last.
    // The answer to that is kept in a thread_local of its own: being
    // constant-initialised and trivially destructible, it is read without the
    // first-use check that the list's thread_local costs on each access, and
    // it outlives the list.
    //
    // A router is known by its registry's address, not by a number drawn
    // from a counter: lumo's inline code, and so any counter, may be copied
    // into each shared library that uses it, and the copies would hand out
    // the same numbers. The address names one registry for as long as the
    // thread can look it up: every binding in the list, the one named here
    // included, holds its registry, and a binding leaves the list only in
    // bind(), with this record cleared first.
    last_binding& last = last_used();
    if (last.registry == registry.get()) {
      return *last.binding;
    }
    if (last.list_destroyed) {
      return *make_binding(registry, true).release();
    }
    last = {};
    reader_binding& found = list_of_this_thread().find(registry);
    last = {registry.get(), &found, false};
    return found;
  }

  // Gives up a binding made for one routing, once that routing has ended.
  static void end_of_routing(reader_binding& b) noexcept {
    if (LUMO_DETAIL_UNLIKELY(b.for_one_routing)) {
      give_back(b);
    }
  }

 private:
  struct last_binding {
    const reader_registry* registry = nullptr;
    reader_binding* binding = nullptr;
    bool list_destroyed = false;
  };

  // Out of line, to keep routing's code small.
  LUMO_DETAIL_NOINLINE static void give_back(reader_binding& b) noexcept {
    b.slot->taken.store(false, std::memory_order_release);
    delete &b;
  }

  static std::unique_ptr<reader_binding> make_binding(const std::shared_ptr<reader_registry>& registry,
                                                      bool for_one_routing) {
    auto made = std::make_unique<reader_binding>(reader_binding{registry, nullptr, 0, for_one_routing});
    made->slot = registry->claim();
    return made;
  }

  static last_binding& last_used() noexcept {
    thread_local last_binding last;
    return last;
  }

  static reader_bindings& list_of_this_thread() {
    thread_local reader_bindings bindings;
    return bindings;
  }

  reader_binding& find(const std::shared_ptr<reader_registry>& registry) {
    for (const auto& b : list_) {
      if (b->registry == registry) {
        return *b;
      }
    }
    return bind(registry);
  }

  reader_binding& bind(const std::shared_ptr<reader_registry>& registry) {
    // A router that has gone is not being read, so its binding can go too.
    for (std::size_t i = 0; i < list_.size();) {
      if (!list_[i]->registry->router_alive.load(std::memory_order_acquire)) {
        list_[i]->slot->taken.store(false, std::memory_order_release);
        list_[i] = std::move(list_.back());
        list_.pop_back();
      } else {
        ++i;
      }
    }
    list_.reserve(list_.size() + 1);
    list_.push_back(make_binding(registry, false));
    return *list_.back();
  }

  // Bindings stay where they are while routings hold them; the list may grow
  // under a routing that routes through another router.
  std::vector<std::unique_ptr<reader_binding>> list_;
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_EPOCH_HPP
