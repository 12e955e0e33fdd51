// The parties of the shared-library tests: the test program and two shared
// libraries, all compiled with hidden visibility, so that each holds copies
// of lumo's inline code and variables of its own. Each party hands out the
// same operations, compiled into it, and the tests mix them on shared
// routers.

#ifndef LUMO_TESTS_SHARED_LIBS_PARTY_HPP
#define LUMO_TESTS_SHARED_LIBS_PARTY_HPP

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "../flags.hpp"
#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"

namespace lumo_test {

// Lets a test thread follow a call that another thread makes into a
// blocking destination.
struct handshake : lumo_test::flags {
  bool inside = false;   // the routing thread is inside the destination
  bool release = false;  // the destination may return
  std::atomic<int> alive{0};
  std::atomic<int> alive_at_return{-1};  // what the call saw as it returned
};

// A destination that, when called, signals `inside` and blocks until
// `release`, counting its live copies in `alive`.
struct blocking : lumo::destination<int> {
  explicit blocking(handshake& s) : s(&s) { ++s.alive; }
  blocking(const blocking& o) : lumo::destination<int>(o), s(o.s) { ++s->alive; }
  blocking& operator=(const blocking&) = delete;
  ~blocking() override { --s->alive; }
  bool distribute(const int&) override {
    s->set(s->inside);
    s->wait_for(s->release);
    s->alive_at_return = s->alive.load();
    return false;
  }
  handshake* s;
};

// What one party does to routers of type R, with its own copy of lumo.
template <typename R>
struct operations {
  std::unique_ptr<R> (*make)();
  // Adds, at priority 1, a destination that appends `tag` to `*seen` for
  // each element and lets it fall through.
  lumo::destination_id (*add)(R& r, int tag, std::vector<int>* seen);
  bool (*remove)(R& r, lumo::destination_id id);
  bool (*distribute)(R& r, int element);
};

struct party {
  const char* name;
  operations<lumo::router<int>> plain;
  operations<lumo::ordered_router<int>> ordered;
  operations<lumo::concurrent_router<int>> concurrent;
  // Adds, at priority 1, a `blocking` destination over `s`.
  lumo::destination_id (*add_blocking)(lumo::concurrent_router<int>& r, handshake& s);
};

template <typename R>
const operations<R>& operations_of(const party& p) {
  if constexpr (std::is_same_v<R, lumo::router<int>>) {
    return p.plain;
  } else if constexpr (std::is_same_v<R, lumo::ordered_router<int>>) {
    return p.ordered;
  } else {
    return p.concurrent;
  }
}

}  // namespace lumo_test

#if defined(__GNUC__)
#define LUMO_TEST_PARTY_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_TEST_PARTY_EXPORT
#endif

// The parties; party.cpp defines each, with the name its build gives it.
extern "C" {
LUMO_TEST_PARTY_EXPORT const lumo_test::party* lumo_test_party_program();
LUMO_TEST_PARTY_EXPORT const lumo_test::party* lumo_test_party_a();
LUMO_TEST_PARTY_EXPORT const lumo_test::party* lumo_test_party_b();
}

namespace lumo_test {

// The test program, library A and library B, in that order, reached as the
// test program reaches them: linked.cpp links the libraries, loaded.cpp
// loads them.
const std::array<const party*, 3>& parties();

}  // namespace lumo_test

#endif  // LUMO_TESTS_SHARED_LIBS_PARTY_HPP
