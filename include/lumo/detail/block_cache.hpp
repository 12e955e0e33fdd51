// SPDX-License-Identifier: MIT
// A per-thread cache of the small blocks that routers allocate for each
// destination: the copy of a callable, a share count, a concurrent node.
//
// Adding a destination and removing it costs one allocation and one free
// each. The global allocator keeps only a few freed blocks of each size per
// thread close at hand; past them, a router that adds and removes dozens of
// destinations pays for its allocator's slower paths. This cache keeps up
// to `held_blocks` or `held_bytes` of freed blocks per size, per thread,
// and hands them back to the next allocation of that size on the same
// thread.
//
// Invariants:
//   - a block of size class k (0 to `classes` - 1) serves every size from
//     k * granule + 1 to (k + 1) * granule, and was allocated with
//     ::operator new((k + 1) * granule) whether the cache is on or off, so
//     that code built either way may free the other's blocks;
//   - the lists of a thread hold only blocks no one uses, of class k at
//     most `held_blocks` and at most `held_bytes` / ((k + 1) * granule);
//   - a thread caches blocks only while its lists are `open`: from its first
//     allocation through the cache, which registers the hook that empties
//     them when the thread exits, until that hook has run (`closed`). A
//     thread that has not allocated through the cache frees blocks straight
//     to ::operator delete, and so does one that could not register the
//     hook or first allocates once the process has begun to exit: those
//     never cache;
//   - on POSIX systems the hook is a thread-specific value's destructor. It
//     runs when the thread exits, after its thread_local destructors and
//     for values they or other such destructors set, up to the system's
//     limit of rounds (4 with glibc): a thread whose first add comes in the
//     last round keeps what it caches. The thread that ends the process
//     runs no such destructor: a function registered with std::atexit
//     empties its lists instead, while other threads keep theirs until they
//     exit. The library that holds this code is kept mapped, so that a
//     thread may run the hook after a dlclose(). Failing to make the key or
//     register the function turns the cache off in the whole process;
//     neither ends the program. Elsewhere the hook is a thread_local
//     object's destructor;
//   - built with AddressSanitizer, or with LUMO_NO_BLOCK_CACHE defined,
//     nothing is cached, so that a block used after it is freed is still
//     reported.
//
// Threading: each thread has its own lists, so nothing is shared but the
// flag that says the process is exiting. A block may be freed on another
// thread than the one that allocated it.

#ifndef LUMO_DETAIL_BLOCK_CACHE_HPP
#define LUMO_DETAIL_BLOCK_CACHE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "lumo/detail/epoch.hpp"

#if !defined(LUMO_NO_BLOCK_CACHE)
#if defined(__SANITIZE_ADDRESS__)
#define LUMO_NO_BLOCK_CACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_NO_BLOCK_CACHE 1
#endif
#endif
#endif

#if !defined(LUMO_NO_BLOCK_CACHE) && (defined(__unix__) || defined(__APPLE__))
#include <dlfcn.h>
#include <pthread.h>
#define LUMO_DETAIL_BLOCK_CACHE_POSIX 1
#endif

namespace lumo::detail {

class block_cache {
 public:
  static constexpr std::size_t granule = 16;
  static constexpr std::size_t classes = 16;       // blocks of 16 to 256 bytes
  static constexpr std::size_t held_bytes = 8192;  // at most, per size
  static constexpr std::size_t held_blocks = 128;  // at most, per size

  // A block of at least `n` bytes, aligned as ::operator new aligns.
  // Throws std::bad_alloc.
  static void* allocate(std::size_t n) {
    if (!caches(n)) {
      return ::operator new(n);
    }
    const std::size_t k = (n - 1) / granule;
#ifndef LUMO_NO_BLOCK_CACHE
    lists& l = mine();
    if (free_block* b = l.head[k]) {
      l.head[k] = b->next;
      --l.held[k];
      return b;
    }
    if (!l.open && !l.closed) {
      open_here(l);
    }
#endif
    return ::operator new((k + 1) * granule);
  }

  // Gives back a block that allocate(n) returned. Never throws.
  static void deallocate(void* p, std::size_t n) noexcept {
#ifndef LUMO_NO_BLOCK_CACHE
    if (caches(n)) {
      lists& l = mine();
      const std::size_t k = (n - 1) / granule;
      if (l.open && below_most(l.held[k], k)) {
        l.head[k] = ::new (p) free_block{l.head[k]};
        ++l.held[k];
        return;
      }
    }
#else
    static_cast<void>(n);
#endif
    ::operator delete(p);
  }

  // Frees every block the calling thread holds. Tests call it to start
  // from what the global allocator alone would do.
  static void release_held() noexcept {
#ifndef LUMO_NO_BLOCK_CACHE
    release(mine());
#endif
  }

  // A base that makes `new` and `delete` of the class derived from it go
  // through the cache, unless the class is over-aligned.
  struct allocated {
    static void* operator new(std::size_t n) { return allocate(n); }
    static void operator delete(void* p, std::size_t n) noexcept { deallocate(p, n); }
    static void* operator new(std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
    static void operator delete(void* p, std::align_val_t a) noexcept { ::operator delete(p, a); }
  };

 private:
  static constexpr bool caches(std::size_t n) noexcept { return n != 0 && n <= classes * granule; }

#ifndef LUMO_NO_BLOCK_CACHE
  struct free_block {
    free_block* next;
  };
  // Trivially destructible and zero-initialised, so that reaching it costs
  // no guard and it stays usable while thread-exit hooks run.
  struct lists {
    free_block* head[classes];
    std::uint16_t held[classes];
    bool open;    // caching; the exit hook is registered and has not run
    bool closed;  // the exit hook has run, or the process is exiting
  };

  // Whether a list of `held` blocks of class k holds fewer than the most it
  // may (see the invariants), with the bound by bytes multiplied out: a free
  // of a size known only at run time would otherwise divide.
  static constexpr bool below_most(std::size_t held, std::size_t k) noexcept {
    return held < held_blocks && (held + 1) * (k + 1) * granule <= held_bytes;
  }

  static lists& mine() noexcept {
    static thread_local lists l{};
    return l;
  }

  static void release(lists& l) noexcept {
    for (std::size_t k = 0; k < classes; ++k) {
      while (free_block* b = l.head[k]) {
        l.head[k] = b->next;
        ::operator delete(static_cast<void*>(b));
      }
      l.held[k] = 0;
    }
  }

  static void close(lists& l) noexcept {
    l.open = false;
    l.closed = true;
    release(l);
  }

#ifdef LUMO_DETAIL_BLOCK_CACHE_POSIX
  struct process {
    pthread_key_t key{};
    bool ready = false;
    std::atomic<bool> exiting{false};
  };

  // Made once, on the first thread that opens its lists. Never destroyed:
  // threads may still exit after the process's static objects are gone.
  static process& shared() noexcept {
    static process* const p = [] {
      static process made;
      made.ready = pthread_key_create(&made.key, &close_thread) == 0;
      if (made.ready && std::atexit(&close_at_exit) != 0) {
        pthread_key_delete(made.key);
        made.ready = false;
      }
      if (made.ready) {
        // Threads run close_thread when they exit, which may be after a
        // dlclose() of the library holding this copy of the cache: keep
        // that library mapped for good. A program is never unmapped.
        Dl_info info{};
        if (dladdr(&made, &info) != 0 && info.dli_fname != nullptr) {
          static_cast<void>(dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
        }
      }
      return &made;
    }();
    return *p;
  }

  static void close_thread(void* l) noexcept { close(*static_cast<lists*>(l)); }

  // The thread that ends the process runs no thread-specific destructors.
  // Threads still running keep their lists until they exit, as usual.
  static void close_at_exit() noexcept {
    shared().exiting.store(true, std::memory_order_release);
    close(mine());
  }

  // Kept out of line, as it runs once per thread.
  LUMO_DETAIL_NOINLINE static void open_here(lists& l) noexcept {
    process& p = shared();
    if (!p.ready || p.exiting.load(std::memory_order_acquire) || pthread_setspecific(p.key, &l) != 0) {
      l.closed = true;
      return;
    }
    l.open = true;
  }
#else
  struct closer {
    closer() noexcept { mine().open = true; }
    closer(const closer&) = delete;
    closer& operator=(const closer&) = delete;
    ~closer() { close(mine()); }
  };

  // Kept out of line, as it runs once per thread.
  LUMO_DETAIL_NOINLINE static void open_here(lists&) {
    static thread_local closer c;
    static_cast<void>(c);
  }
#endif
#endif
};

}  // namespace lumo::detail

#endif  // LUMO_DETAIL_BLOCK_CACHE_HPP
