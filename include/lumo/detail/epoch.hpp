// SPDX-License-Identifier: MIT
// Interval-based reclamation for lumo::concurrent_router.
//
// Invariants:
//   - The router's epoch only grows, by one per change, under the writers'
//     lock. A change publishes its new version, stamped with the next epoch,
//     then advances the epoch to it. What the new version adds is born at
//     that epoch; what it no longer holds (the version and tree nodes it
//     replaces, the destinations it drops) is retired at it. Everything
//     retired was held by the versions of epochs [birth, retired_at).
//   - Most removals publish nothing: they silence the destination where it
//     is, in the current version, and advance the epoch; the destination is
//     retired at the new epoch, and routings that read that epoch see it
//     silenced. Its node leaves the tree with a later change, which retires
//     the node then.
//   - A routing announces [lo, hi] in its thread's slot of the router's
//     reader_table before it reads the current version: lo the epoch it read
//     first, hi one more than the latest epoch it has read. It reads the
//     epoch again after the version, and announces and reads again until the
//     two agree, so the version it holds was published at an epoch no later
//     than hi and replaced at one later than lo.
//   - A nested routing only raises hi; the outermost one withdraws the
//     announcement (lo = 0) as it ends. Each element of
//     distribute(first, last) at the outermost level announces afresh.
//   - Whatever was retired is freed (or, for a destination, destroyed) only
//     once no announcement [lo, hi] has lo < retired_at and hi >= birth. A
//     routing that stays inside a destination therefore holds back only what
//     the versions it read held, never what was added after it read them.
//   - Retired versions are looked at on every change; tree nodes and
//     removed nodes once as many have been retired since the last look as
//     that look kept, so that each change pays a bounded share of the work
//     however much a routing that stays inside a destination holds back,
//     and whenever a change finds no routing under way, when all of it is
//     freed. Freed versions and tree nodes may be kept, a few, for later
//     changes to fill: no routing can reach them any more.
//   - The announcement is stored with seq_cst before the version is read, and
//     writers read announcements with seq_cst after they publish or retire:
//     either the writer sees the announcement, or the routing reads what the
//     writer published.
//   - The withdrawal and the removal that hands a destination to the
//     routings that can reach it also form such a pair: the routing
//     withdraws, then reads pending_latest_; the removal raises
//     pending_latest_, then reads the announcements. Where process_fence is
//     available the routing withdraws with its light side, and a removal
//     that finds a routing that could reach what it removed passes the heavy
//     side before it decides: routing then pays for no fence as it ends.
//   - A removal looks at the announcements once before that: when none could
//     reach what it removed, it destroys that at once and hands nothing
//     over. A routing it finds outside has ended, its withdrawal (which the
//     look reads) following its calls, or reads a version published before
//     the look, or the targets silenced before it.

#ifndef LUMO_DETAIL_EPOCH_HPP
#define LUMO_DETAIL_EPOCH_HPP

#if defined(_MSC_VER)
#define LUMO_DETAIL_NOINLINE __declspec(noinline)
#define LUMO_DETAIL_ALWAYS_INLINE __forceinline
#define LUMO_DETAIL_UNLIKELY(x) (x)
#define LUMO_DETAIL_LIKELY(x) (x)
#else
#define LUMO_DETAIL_NOINLINE __attribute__((noinline))
#define LUMO_DETAIL_ALWAYS_INLINE inline __attribute__((always_inline))
#define LUMO_DETAIL_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LUMO_DETAIL_LIKELY(x) __builtin_expect(!!(x), 1)
#endif

#endif  // LUMO_DETAIL_EPOCH_HPP
