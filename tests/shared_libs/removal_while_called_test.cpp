// A concurrent_router routed through one shared library and changed through
// another, each with its own copy of lumo's code, keeps a destination alive
// while it is being called.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "party.hpp"

namespace {

using lumo_test::parties;

constexpr std::size_t program = 0;
constexpr std::size_t library_a = 1;
constexpr std::size_t library_b = 2;

// A concurrent_router made by each party. The test programs make their
// concurrent routers in such threes only, so that each party makes as many
// as the others: had each party numbered its routers itself, the three would
// share a number.
struct three_routers {
  std::array<std::unique_ptr<lumo::concurrent_router<int>>, 3> made_by;
  three_routers() {
    for (std::size_t p = 0; p < parties().size(); ++p) {
      made_by[p] = parties()[p]->concurrent.make();
    }
  }
};

// A thread routes, through library A, into a destination that library B
// added, and blocks there; library B removes it meanwhile. It must stay
// alive until the call returns. A thread finds its announcement slot for
// each router it routes through; each row first routes the thread, through
// library A, through routers that a slot found by mistake would belong to.
TEST(shared_libs_concurrent_router, a_destination_removed_while_another_library_calls_it_lives_until_the_call_returns) {
  struct router_at {
    std::size_t three;  // which of the row's two threes
    std::size_t maker;  // which party made it
  };
  struct row {
    const char* history;
    std::vector<router_at> before;
    router_at blocked;
  };
  const row rows[] = {
      {"first routing of the thread", {}, {0, library_b}},
      {"last routed through library A's router", {{0, library_a}}, {0, library_b}},
      {"last routed through the program's router", {{0, program}}, {0, library_b}},
      {"last routed through library B's router, blocked in library A's", {{0, library_b}}, {0, library_a}},
      {"routed through library A's router, then through another", {{0, library_a}, {1, library_a}}, {0, library_b}},
  };
  const lumo_test::party& a = *parties()[library_a];
  const lumo_test::party& b = *parties()[library_b];
  for (const row& c : rows) {
    SCOPED_TRACE(c.history);
    const std::array<three_routers, 2> threes;
    auto router = [&threes](router_at at) -> lumo::concurrent_router<int>& {
      return *threes[at.three].made_by[at.maker];
    };
    lumo::concurrent_router<int>& target = router(c.blocked);
    lumo_test::handshake s;
    const lumo::destination_id id = b.add_blocking(target, s);
    std::thread reader([&] {
      for (const router_at& at : c.before) {
        a.concurrent.distribute(router(at), 0);
      }
      a.concurrent.distribute(target, 0);
    });
    s.wait_for(s.inside);
    EXPECT_TRUE(b.concurrent.remove(target, id));
    EXPECT_EQ(s.alive.load(), 1) << "destroyed while being called";
    s.set(s.release);
    reader.join();
    EXPECT_EQ(s.alive_at_return.load(), 1) << "destroyed while being called";
    b.concurrent.distribute(target, 0);  // collects it, if the reader's exit could not
    EXPECT_EQ(s.alive.load(), 0);
  }
}

// A destination removes another through some party's copy of lumo while a
// routing, through some party's copy, is under way on the same thread: the
// rest of that routing must not reach the removed one, whichever copies
// route and remove, as within one copy.
TEST(shared_libs_concurrent_router, the_rest_of_a_routing_skips_what_a_destination_removed_through_another_library) {
  const char* const names[] = {"the program", "library A", "library B"};
  for (std::size_t routing = 0; routing < parties().size(); ++routing) {
    for (std::size_t removing = 0; removing < parties().size(); ++removing) {
      SCOPED_TRACE(std::string("routed by ") + names[routing] + ", removed by " + names[removing]);
      const three_routers three;
      lumo::concurrent_router<int>& r = *three.made_by[library_a];
      int victim_called = 0;
      const lumo::destination_id victim = r.add_destination([&victim_called](const int&) { ++victim_called; }, 1);
      const lumo_test::party& remover = *parties()[removing];
      r.add_destination([&](const int&) { EXPECT_TRUE(remover.concurrent.remove(r, victim)); }, 2);
      parties()[routing]->concurrent.distribute(r, 0);
      EXPECT_EQ(victim_called, 0);
    }
  }
}

}  // namespace
