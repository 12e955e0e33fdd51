// SPDX-License-Identifier: MIT
// Where the threads that route through one lumo::concurrent_router announce
// what they may be reading: a table of slots indexed by thread number.
//
// Invariants:
//   - A thread number (1, 2, ...) belongs to at most one live thread at a
//     time, among the threads that draw from one set of numbers (a
//     `number_domain`); the lowest free one is handed out, so numbers stay
//     as few as the threads alive at once.
//   - A table serves the threads of one domain; slot n belongs to whichever
//     thread holds number n. Only that thread writes it; writers read its
//     announcements.
//   - Block k of a table holds the slots of numbers [2^k, 2^(k+1)); once
//     published it neither moves nor changes until the table is destroyed.
//   - A slot whose number is free announces nothing (lo 0) and has depth 0.
//   - Each slot has a 64-byte line to itself, which no other object shares,
//     so that routing threads never write the same line; blocks are
//     ordinary allocations aligned by hand.

#ifndef LUMO_DETAIL_READER_TABLE_HPP
#define LUMO_DETAIL_READER_TABLE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "lumo/destination_id.hpp"  // LUMO_DETAIL_ONE_PER_PROCESS
#include "lumo/detail/epoch.hpp"
#include "lumo/detail/failure.hpp"
#include "lumo/detail/process_fence.hpp"

namespace lumo::detail {

// The index of the highest set bit of `x`, which must not be 0.
inline unsigned highest_bit(std::uint64_t x) noexcept {
#if defined(_MSC_VER)
  unsigned long at = 0;
  _BitScanReverse64(&at, x);
  return static_cast<unsigned>(at);
#else
  return 63u - static_cast<unsigned>(__builtin_clzll(x));
#endif
}

// The index of the lowest clear bit of `x`, which must not be all ones.
inline unsigned lowest_clear_bit(std::uint64_t x) noexcept {
#if defined(_MSC_VER)
  unsigned long at = 0;
  _BitScanForward64(&at, ~x);
  return static_cast<unsigned>(at);
#else
  return static_cast<unsigned>(__builtin_ctzll(~x));
#endif
}

// Thread numbers: claimed by a thread on its first routing through any
// concurrent_router, given back when it ends. Lock-free. The bitmap is one
// per process even across shared libraries built with hidden visibility;
// code that cannot share it (see destination_id) draws from a copy of its
// own, a different domain, which routers tell apart by the copy's address.
struct number_domain {
  static constexpr std::size_t words = 1024;
  static constexpr std::uint32_t most = words * 64;

  // The lowest free number, noted as claimed by the calling copy of this
  // code. Throws std::bad_alloc (aborts without exceptions) when `most`
  // threads hold one. O(threads alive / 64).
  static std::uint32_t claim() {
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t bits = taken[w].load(std::memory_order_relaxed);
      while (bits != ~std::uint64_t{0}) {
        const unsigned b = lowest_clear_bit(bits);
        if (taken[w].compare_exchange_weak(bits, bits | (std::uint64_t{1} << b), std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
          const std::size_t at = w * 64 + b;
          // Before the thread announces anything under the number, which
          // publishes it to writers.
          claimed_in[at].store(copy(), std::memory_order_relaxed);
          return static_cast<std::uint32_t>(at + 1);
        }
      }
    }
    throw_bad_alloc();
  }

  // Which copy of this code claimed `number`, as copy() numbers them.
  static std::uint16_t claimer(std::uint32_t number) noexcept {
    return claimed_in[number - 1].load(std::memory_order_relaxed);
  }

  // Numbers the copies of this code in the process: the program and every
  // shared library that hides its symbols hold one each, with thread_locals
  // of their own, so that a thread has a number in each copy it routes
  // from. Copies past 65535 share 65535, which only makes removals through
  // them treat more routings as possibly their own thread's.
  static std::uint16_t copy() noexcept {
    static const std::uint16_t mine = [] {
      const std::uint32_t n = copies.fetch_add(1, std::memory_order_relaxed) + 1;
      return static_cast<std::uint16_t>(n < 65535 ? n : 65535);
    }();
    return mine;
  }

  // Gives `number` back; its slots must announce nothing.
  static void give_back(std::uint32_t number) noexcept {
    const std::uint32_t bit = number - 1;
    taken[bit / 64].fetch_and(~(std::uint64_t{1} << (bit % 64)), std::memory_order_release);
  }

  static const void* identity() noexcept { return &taken; }

  LUMO_DETAIL_ONE_PER_PROCESS static inline std::atomic<std::uint64_t> taken[words] = {};
  LUMO_DETAIL_ONE_PER_PROCESS static inline std::atomic<std::uint16_t> claimed_in[most] = {};
  LUMO_DETAIL_ONE_PER_PROCESS static inline std::atomic<std::uint32_t> copies{0};
};

// One thread's announcement in one router: the interval [lo, hi] of epochs
// of the versions it may be reading, lo 0 while it reads none; how deeply its
// routings through that router are nested; and the number to give back when
// the outermost one ends, if it was claimed for that routing alone. Only
// the slot's thread writes it. It writes hi before lo when it starts, so
// that whoever reads lo and then hi never sees an interval that misses
// what it announced.
struct reader_slot {
  std::atomic<std::uint64_t> lo{0};
  std::atomic<std::uint64_t> hi{0};
  unsigned depth = 0;
  std::uint32_t temporary = 0;
  // Whether the owner withdraws with the light side of process_fence: set
  // as the slot is made, cleared for good if the heavy side fails.
  std::atomic<bool> light_exit{false};
  // For a slot of a temporary number: the table it belongs to, and the next
  // such slot of the same thread, innermost first.
  const void* table = nullptr;
  reader_slot* next_temporary = nullptr;
};

// The distance between slots: a cache line each.
constexpr std::uint32_t slot_stride = 64;
static_assert(sizeof(reader_slot) <= slot_stride, "a slot fits its line");

// The calling thread's number, claimed on first use, and where its slots
// are. When the thread ends, a thread_local gives the number back; a routing
// from a thread_local destructor that runs after that claims a number for
// itself alone, which it gives back as it ends.
struct thread_number {
  static constexpr std::uint32_t no_block = 17;

  std::uint32_t number;  // 0 until claimed, and once given back
  std::uint32_t block;   // highest_bit(number), or no_block with no number
  std::uint32_t offset;  // of the number's slot in its block, in bytes
  bool ended;            // the number has been given back for good
  // Once it has: the slots of temporary numbers in use, innermost first.
  reader_slot* temporaries;

  // Read on every outermost routing: constant-initialised and trivially
  // destructible, so read without a first-use check, and valid after the
  // thread's other thread_locals are gone.
  static thread_number& of_this_thread() noexcept {
    thread_local thread_number mine{0, no_block, 0, false, nullptr};
    return mine;
  }

  // Claims a number for the calling thread, which has none: for good, or
  // for one routing once the thread's number has been given back (`ended`
  // in the result). Throws std::bad_alloc when none is free.
  static thread_number claim() {
    thread_number& mine = of_this_thread();
    const std::uint32_t number = number_domain::claim();
    const std::uint32_t block = highest_bit(number);
    const thread_number made{number, block, (number - (std::uint32_t{1} << block)) * slot_stride, mine.ended, nullptr};
    if (!mine.ended) {
      mine = made;
      // Made now, so destroyed before the thread_locals made earlier: their
      // destructors route with a number of their own.
      thread_local giver at_exit;
    }
    return made;
  }

 private:
  struct giver {
    giver() = default;
    giver(const giver&) = delete;
    giver& operator=(const giver&) = delete;
    ~giver() {
      thread_number& mine = of_this_thread();
      if (mine.number != 0) {
        number_domain::give_back(mine.number);
      }
      mine = {0, no_block, 0, true, mine.temporaries};
    }
  };
};

// The slots of one router. Not copyable. Lock-free.
class reader_table {
 public:
  static constexpr std::size_t line = slot_stride;

  reader_table() = default;
  reader_table(const reader_table&) = delete;
  reader_table& operator=(const reader_table&) = delete;
  ~reader_table() {
    // Blocks are counted before they are made: none lies past the count.
    const std::size_t made = blocks_made_.load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < made; ++k) {
      if (unsigned char* block = blocks_[k].load(std::memory_order_relaxed)) {
        ::operator delete(raw_of(block));
      }
    }
    for (reader_table* f = foreign_.load(std::memory_order_relaxed); f != nullptr;) {
      reader_table* next = f->next_;
      delete f;
      f = next;
    }
  }

  // The slot of thread `t`, in O(1), if `t` has a number from this table's
  // domain and the block for it exists; else null, and the caller asks
  // make().
  reader_slot* find(const thread_number& t) const noexcept {
    if (LUMO_DETAIL_UNLIKELY(domain_ != number_domain::identity())) {
      return nullptr;
    }
    unsigned char* block = blocks_[t.block].load(std::memory_order_acquire);
    if (LUMO_DETAIL_UNLIKELY(block == nullptr)) {
      return nullptr;
    }
    return slot_at(block, t.offset);
  }

  // The slot of number `t.number` of the calling code's domain: in this
  // table, or in the table of that domain, made on first use. Allocates the
  // number's block the first time (std::bad_alloc). O(1) but for the
  // domains, of which a process has one unless shared libraries hold
  // copies of lumo that cannot share its variables.
  LUMO_DETAIL_NOINLINE reader_slot& make(const thread_number& t) {
    const void* const domain = number_domain::identity();
    if (domain_ == domain) {
      return slot_in_own(t);
    }
    reader_table* made = nullptr;
    for (;;) {
      reader_table* head = foreign_.load(std::memory_order_acquire);
      for (reader_table* f = head; f != nullptr; f = f->next_) {
        if (f->domain_ == domain) {
          delete made;
          return f->slot_in_own(t);
        }
      }
      // Pushed only onto the head that was searched, so that a domain has
      // one table and each of its threads always finds the same slot.
      if (made == nullptr) {
        made = new reader_table(domain);
      }
      made->next_ = head;
      if (foreign_.compare_exchange_strong(head, made, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return made->slot_in_own(t);
      }
    }
  }

  // The slot of thread `t`'s number, if it has one and the slot exists;
  // never allocates. O(1) but for the domains, as for make().
  reader_slot* existing(const thread_number& t) const noexcept {
    if (t.number == 0) {
      return nullptr;
    }
    const void* const domain = number_domain::identity();
    const reader_table* table = this;
    if (domain_ != domain) {
      table = foreign_.load(std::memory_order_acquire);
      while (table != nullptr && table->domain_ != domain) {
        table = table->next_;
      }
      if (table == nullptr) {
        return nullptr;
      }
    }
    unsigned char* block = table->blocks_[t.block].load(std::memory_order_acquire);
    return block != nullptr ? slot_at(block, t.offset) : nullptr;
  }

  // Whether no reader, in any domain, is inside: true only if every slot
  // read announced nothing as it was read. O(slots), and O(1) for a table
  // that no thread has routed through. Inline, for the changes that find
  // no routing under way and skip what they would do for one.
  bool all_outside() const noexcept {
    for (const reader_table* t = this; t != nullptr;
         t = t == this ? foreign_.load(std::memory_order_acquire) : t->next_) {
      if (t->each_inside([](const reader_slot*, std::uint64_t) { return true; })) {
        return false;
      }
    }
    return true;
  }

  // One reader's announced interval.
  struct interval {
    const reader_slot* slot;
    std::uint64_t lo;
    std::uint64_t hi;
  };

  // Reads the intervals of the readers inside into `out`, and returns how
  // many there are; when there are more than `capacity`, returns
  // `capacity + 1` and leaves the caller to ask holding(). O(slots).
  std::size_t inside(interval* out, std::size_t capacity) const noexcept {
    std::size_t count = 0;
    for (const reader_table* t = this; t != nullptr && count <= capacity;
         t = t == this ? foreign_.load(std::memory_order_acquire) : t->next_) {
      t->inside_own(out, capacity, count);
    }
    return count;
  }

  // A reader inside whose announced interval [lo, hi] meets the epochs
  // [birth, retired_at) (lo < retired_at and hi >= birth), that is, which
  // may hold what the versions of those epochs held: its slot and its lo; or
  // {nullptr, 0} when there is none. O(slots).
  struct holder {
    const reader_slot* slot = nullptr;
    std::uint64_t lo = 0;
  };
  // Calls `visit(lo, hi)` for the interval of every reader inside, in every
  // domain, whose thread number another copy of this code than the
  // caller's claimed (see number_domain::copy): a thread's routings there
  // are in slots that the caller's copy cannot tell from other threads'.
  // O(slots).
  template <typename Visit>
  void each_other_copy(Visit visit) const noexcept {
    const void* const domain = number_domain::identity();
    const std::uint16_t mine = number_domain::copy();
    for (const reader_table* t = this; t != nullptr;
         t = t == this ? foreign_.load(std::memory_order_acquire) : t->next_) {
      const bool same_domain = t->domain_ == domain;
      t->each_inside_numbered([&](const reader_slot* s, std::uint32_t number, std::uint64_t lo) {
        if (!same_domain || number_domain::claimer(number) != mine) {
          visit(lo, s->hi.load(std::memory_order_seq_cst));
        }
        return false;
      });
    }
  }

  // Makes every slot, in every domain, withdraw with a full fence from now on.
  void stop_light_exits() noexcept {
    for (reader_table* t = this; t != nullptr; t = t == this ? foreign_.load(std::memory_order_acquire) : t->next_) {
      const std::size_t made = t->blocks_made_.load(std::memory_order_seq_cst);
      for (std::size_t k = 0; k < made; ++k) {
        if (unsigned char* block = t->blocks_[k].load(std::memory_order_acquire)) {
          for (std::size_t i = 0, n = std::size_t{1} << k; i < n; ++i) {
            std::atomic<bool>& light = slot_at(block, i * line)->light_exit;
            if (light.load(std::memory_order_relaxed)) {
              light.store(false, std::memory_order_seq_cst);
            }
          }
        }
      }
    }
  }

  holder holding(std::uint64_t birth, std::uint64_t retired_at) const noexcept {
    holder found = holding_in_own(birth, retired_at);
    for (const reader_table* f = foreign_.load(std::memory_order_acquire); f != nullptr && found.slot == nullptr;
         f = f->next_) {
      found = f->holding_in_own(birth, retired_at);
    }
    return found;
  }

 private:
  static constexpr std::size_t block_count = thread_number::no_block;
  static_assert(number_domain::most == std::uint32_t{1} << (block_count - 1), "one block per power of two");

  explicit reader_table(const void* domain) : domain_(domain) {}

  static reader_slot* slot_at(unsigned char* block, std::size_t offset) noexcept {
    return std::launder(reinterpret_cast<reader_slot*>(block + offset));
  }

  reader_slot& slot_in_own(const thread_number& t) {
    unsigned char* block = blocks_[t.block].load(std::memory_order_acquire);
    if (block == nullptr) {
      block = add_block(t.block);
    }
    return *slot_at(block, t.offset);
  }

  // Block k, 2^k slots, each on a line of its own, inside an ordinary
  // allocation: the pointer to that allocation is kept just before the
  // first slot.
  unsigned char* add_block(std::size_t k) {
    const std::size_t slots = std::size_t{1} << k;
    void* raw = ::operator new(slots* line + line + sizeof(void*));
    unsigned char* block = static_cast<unsigned char*>(raw) + sizeof(void*);
    block += (line - reinterpret_cast<std::uintptr_t>(block) % line) % line;
    std::memcpy(block - sizeof(void*), &raw, sizeof(void*));
    const bool light = process_fence::available();
    for (std::size_t i = 0; i < slots; ++i) {
      reader_slot* s = ::new (static_cast<void*>(block + i * line)) reader_slot();
      s->light_exit.store(light, std::memory_order_relaxed);
    }
    // Counted before the block is published: any thread may find its slot
    // there as soon as it is, and announce in it. seq_cst, as the
    // announcement: a writer that reads the old count reads it before any
    // announcement in the block, and that routing then reads what the
    // writer published. Writers skip a counted block not yet published.
    std::size_t made = blocks_made_.load(std::memory_order_seq_cst);
    while (made < k + 1 && !blocks_made_.compare_exchange_weak(made, k + 1, std::memory_order_seq_cst)) {
    }
    unsigned char* expected = nullptr;
    if (!blocks_[k].compare_exchange_strong(expected, block, std::memory_order_seq_cst, std::memory_order_acquire)) {
      ::operator delete(raw);
      block = expected;
    }
    return block;
  }

  static void* raw_of(unsigned char* block) noexcept {
    void* raw = nullptr;
    std::memcpy(&raw, block - sizeof(void*), sizeof(void*));
    return raw;
  }

  // Calls `visit(slot, lo)` for each slot of this table whose routing is
  // inside (lo != 0), until it returns true; returns whether it did.
  template <typename Visit>
  bool each_inside(Visit visit) const noexcept {
    return each_inside_numbered(
        [&visit](const reader_slot* s, std::uint32_t, std::uint64_t lo) { return visit(s, lo); });
  }

  // As each_inside(), with each slot's thread number.
  template <typename Visit>
  bool each_inside_numbered(Visit visit) const noexcept {
    // Thread numbers are handed out lowest first, so the blocks in use are
    // the first few: a router that no thread routes through scans none.
    const std::size_t made = blocks_made_.load(std::memory_order_seq_cst);
    for (std::size_t k = 0; k < made; ++k) {
      unsigned char* block = blocks_[k].load(std::memory_order_acquire);
      if (block == nullptr) {
        continue;
      }
      for (std::size_t i = 0, n = std::size_t{1} << k; i < n; ++i) {
        const reader_slot* s = slot_at(block, i * line);
        const std::uint64_t lo = s->lo.load(std::memory_order_seq_cst);
        if (lo != 0 && visit(s, static_cast<std::uint32_t>((std::size_t{1} << k) + i), lo)) {
          return true;
        }
      }
    }
    return false;
  }

  void inside_own(interval* out, std::size_t capacity, std::size_t& count) const noexcept {
    each_inside([&](const reader_slot* s, std::uint64_t lo) {
      if (count == capacity) {
        count = capacity + 1;
        return true;
      }
      out[count++] = {s, lo, s->hi.load(std::memory_order_seq_cst)};
      return false;
    });
  }

  holder holding_in_own(std::uint64_t birth, std::uint64_t retired_at) const noexcept {
    holder found{};
    each_inside([&](const reader_slot* s, std::uint64_t lo) {
      if (lo < retired_at && s->hi.load(std::memory_order_seq_cst) >= birth) {
        found = {s, lo};
        return true;
      }
      return false;
    });
    return found;
  }

  const void* domain_ = number_domain::identity();
  // One more than there are blocks: the last stays 0, for threads without
  // a number, so that find() needs no test of its own for them.
  std::atomic<unsigned char*> blocks_[block_count + 1] = {};
  // One more than the highest block made; only grows.
  std::atomic<std::size_t> blocks_made_{0};
  std::atomic<reader_table*> foreign_{nullptr};  // tables of other domains
  reader_table* next_ = nullptr;                 // in a list of foreign tables
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_READER_TABLE_HPP
