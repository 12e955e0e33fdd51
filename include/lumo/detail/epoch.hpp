// SPDX-License-Identifier: MIT
// Interval-based reclamation for lumo::concurrent_router.
//
// Invariants:
//   - The router's epoch only grows, by one per change, under the writers'
//     lock. A change advances it, then publishes its new list: the list's
//     epoch, and the birth of what it adds. What the new list no longer
//     holds (the list it replaces, the destinations it drops) is retired at
//     that epoch. Everything retired was held by the lists of epochs
//     [birth, retired_at).
//   - A routing announces [lo, hi] in its thread's slot of the router's
//     reader_table before it reads the current list, with lo the epoch it
//     read first and hi at least the epoch of every list it has read since:
//     it reads the epoch again after the list, and announces and reads
//     again until the two agree. A list read that way was published at an
//     epoch no later than hi, and replaced at one no earlier than lo.
//   - A nested routing only raises hi; the outermost one withdraws the
//     announcement (lo = 0) as it ends. Each element of
//     distribute(first, last) at the outermost level announces afresh.
//   - Whatever was retired is freed (or, for a destination, destroyed) only
//     once no announcement [lo, hi] has lo <= retired_at and hi >= birth. A
//     routing that stays inside a destination therefore holds back only what
//     the lists it read held, never what was added after it read them.
//   - The announcement is stored with seq_cst before the list is read, and
//     writers read announcements with seq_cst after they publish or retire:
//     either the writer sees the announcement, or the routing reads what the
//     writer published.

#ifndef LUMO_DETAIL_EPOCH_HPP
#define LUMO_DETAIL_EPOCH_HPP

#if defined(_MSC_VER)
#define LUMO_DETAIL_NOINLINE __declspec(noinline)
#define LUMO_DETAIL_UNLIKELY(x) (x)
#define LUMO_DETAIL_LIKELY(x) (x)
#else
#define LUMO_DETAIL_NOINLINE __attribute__((noinline))
#define LUMO_DETAIL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LUMO_DETAIL_LIKELY(x) __builtin_expect(!!(x), 1)
#endif

#endif  // LUMO_DETAIL_EPOCH_HPP
