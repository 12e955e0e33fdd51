#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "lumo/router.hpp"
#include "probe.hpp"

namespace {

using lumo_test::probe;
using lumo_test::tally;
using handle = lumo::router<int>::destination_handle;

TEST(destination_handle, constructed_then_destroyed_frees_the_destination_once) {
  tally t;
  { const handle h(new probe(t, 1), 7); }
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_EQ(t.live, 0);
}

TEST(destination_handle, copies_share_one_count) {
  tally t;
  const handle a(new probe(t, 1), 2);
  const handle b(a);
  const handle c(b);
  EXPECT_EQ(a.count, c.count);
  EXPECT_EQ(a.dest, c.dest);
  EXPECT_EQ(*a.count, 3);
  EXPECT_EQ(c.priority, 2u);
}

// Three sharers destroyed in every order: the destination goes exactly once,
// at the last release.
TEST(destination_handle, last_of_three_sharers_frees_in_any_order) {
  std::array<int, 3> order{0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    tally t;
    auto* first = new handle(new probe(t, 1), 0);
    std::array<handle*, 3> hs{first, new handle(*first), new handle(*first)};
    for (std::size_t i = 0; i < 3; ++i) {
      delete hs[static_cast<std::size_t>(order[i])];
      EXPECT_EQ(t.destroyed, i == 2 ? 1 : 0);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Moving takes the share over without touching the count; the handle left
// behind releases nothing, may be assigned again, and a self-move keeps all.
TEST(destination_handle, a_move_takes_the_share_and_leaves_an_empty_handle) {
  tally t;
  handle a(new probe(t, 1), 4);
  const handle sharer(a);
  int* const count = a.count;
  handle b(std::move(a));
  EXPECT_EQ(b.count, count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(b.priority, 4u);
  EXPECT_EQ(a.count, nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is documented
  EXPECT_EQ(a.dest, nullptr);   // NOLINT(bugprone-use-after-move)

  handle c(new probe(t, 2), 1);
  c = std::move(b);  // releases probe 2, the sole share
  EXPECT_EQ(t.destructions, std::vector<int>{2});
  EXPECT_EQ(*count, 2);
  a = c;  // an empty handle takes a share again
  EXPECT_EQ(*count, 3);
  handle& alias = c;
  c = std::move(alias);
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(t.destroyed, 1);
}

TEST(destination_handle, self_assignment_keeps_count_and_destination) {
  tally t;
  handle a(new probe(t, 1), 0);
  handle& same = a;
  a = same;
  EXPECT_EQ(*a.count, 1);
  EXPECT_EQ(t.destroyed, 0);
}

TEST(destination_handle, assignment_between_sharers_never_frees) {
  tally t;
  handle a(new probe(t, 1), 0);
  const handle b(a);
  a = b;
  EXPECT_EQ(*a.count, 2);
  EXPECT_EQ(t.destroyed, 0);
}

TEST(destination_handle, assignment_frees_sole_old_destination_and_shares_new) {
  tally tx;
  tally ty;
  handle a(new probe(tx, 1), 1);
  const handle b(new probe(ty, 2), 5);
  a = b;
  EXPECT_EQ(tx.destroyed, 1);
  EXPECT_EQ(ty.destroyed, 0);
  EXPECT_EQ(a.dest, b.dest);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(*b.count, 2);
  EXPECT_EQ(a.priority, 5u);
}

TEST(destination_handle, null_destination_frees_only_its_count) {
  const handle a(nullptr, 0);
  const handle b(a);
  EXPECT_EQ(*a.count, 2);
  // Destruction of both must not touch a null destination; the sanitizer
  // build would flag a bad free.
}

TEST(destination_handle, destroy_releases_one_share) {
  tally t;
  handle a(new probe(t, 1), 0);
  auto* b = new handle(a);
  b->destroy();
  EXPECT_EQ(*a.count, 1);
  EXPECT_EQ(t.destroyed, 0);
  // destroy() leaves the fields as they were; the storage is discarded
  // without running the destructor again.
  ::operator delete(static_cast<void*>(b));
}

TEST(destination_handle, orders_by_priority_alone_as_unsigned) {
  struct row {
    unsigned int a;
    unsigned int b;
    bool a_less;
    bool b_less;
  };
  const row rows[] = {
      {lumo::high_priority, lumo::urgent_priority, true, false},
      {lumo::urgent_priority, lumo::high_priority, false, true},
      {lumo::normal_priority, lumo::normal_priority, false, false},
      {0u, UINT_MAX, true, false},
      {UINT_MAX - 1, UINT_MAX, true, false},
  };
  tally t;
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " vs " << r.b);
    const handle a(new probe(t, 1), r.a);
    const handle b(new probe(t, 2), r.b);
    EXPECT_EQ(a < b, r.a_less);
    EXPECT_EQ(b < a, r.b_less);
  }
}

}  // namespace
