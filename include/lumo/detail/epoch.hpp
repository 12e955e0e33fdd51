// SPDX-License-Identifier: MIT
// Epoch-based reclamation for lumo::concurrent_router.
//
// Invariants:
//   - The router's epoch only grows. A change publishes its new list, then
//     advances the epoch; what it replaced is retired at the epoch it read
//     before advancing.
//   - A routing announces, in its thread's slot of the router's
//     reader_table, the epoch it read, before it reads the current list;
//     the announcement stays until its thread's outermost routing through
//     that router ends.
//   - Whatever was retired at epoch r is freed only when every announcement
//     is 0 or later than r.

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
