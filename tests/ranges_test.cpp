// distribute(first, last) with a `last` of another type than `first`: a
// hand-written sentinel in C++17 and, built as C++20, the standard library's
// views, through every router kind. Compiled into a C++17 and a C++20
// target.

#include <gtest/gtest.h>

#include <vector>

// clang before 15 cannot build libstdc++'s views (nor can clang-tidy built
// on it, which reads this file whatever compiler the tree was configured
// with).
#if __cplusplus >= 202002L && defined(__clang__) && __clang_major__ < 15 && defined(__GLIBCXX__)
#define LUMO_TEST_NO_VIEWS 1
#elif __cplusplus >= 202002L
#include <ranges>
#endif

#include "router_types.hpp"

namespace {

// Counts up from a number, yielding each as a value, and counts how often
// it is dereferenced.
class counter {
 public:
  counter(int at, int* dereferences) : at_(at), dereferences_(dereferences) {}
  int operator*() const {
    ++*dereferences_;
    return at_;
  }
  counter& operator++() {
    ++at_;
    return *this;
  }
  int at() const { return at_; }

 private:
  int at_;
  int* dereferences_;
};

// Ends a counter once it reaches `end`.
struct count_to {
  int end;
  friend bool operator!=(const counter& c, count_to s) { return c.at() != s.end; }
};

// Ends a range of ints at the first negative one, which is not routed.
struct first_negative {
  friend bool operator!=(const int* p, first_negative) { return *p >= 0; }
};

template <typename Router>
class sentinels : public testing::Test {
 protected:
  sentinels() {
    r.add_destination(
        [this](const int& e) {
          seen.push_back(e);
          return e == 2;
        },
        1);
    r.set_default([this](const int& e) { seen.push_back(100 + e); });
  }

  Router r;
  std::vector<int> seen;
};
TYPED_TEST_SUITE(sentinels, lumo_test::every_router_type, lumo_test::router_names);

// Each element is routed once, stopped or not, and the range ends exactly
// where the sentinel says, also when it ends at once.
TYPED_TEST(sentinels, a_hand_written_sentinel_ends_the_range) {
  int dereferences = 0;
  this->r.distribute(counter(1, &dereferences), count_to{4});
  EXPECT_EQ(this->seen, (std::vector<int>{1, 101, 2, 3, 103}));
  EXPECT_EQ(dereferences, 3);
  this->r.distribute(counter(7, &dereferences), count_to{7});
  EXPECT_EQ(dereferences, 3);

  this->seen.clear();
  const int values[] = {2, 0, -1, 5};
  this->r.distribute(values, first_negative{});
  EXPECT_EQ(this->seen, (std::vector<int>{2, 0, 100}));
}

#if __cplusplus >= 202002L
TYPED_TEST(sentinels, standard_views_end_their_ranges_with_sentinels) {
#ifdef LUMO_TEST_NO_VIEWS
  GTEST_SKIP() << "this compiler cannot build the standard library's <ranges>";
#else
  auto first_five = std::views::iota(0) | std::views::take(5);
  static_assert(!std::ranges::common_range<decltype(first_five)>, "the end is a sentinel");
  this->r.distribute(first_five.begin(), first_five.end());
  EXPECT_EQ(this->seen, (std::vector<int>{0, 100, 1, 101, 2, 3, 103, 4, 104}));

  this->seen.clear();
  auto is_even = [](int e) { return e % 2 == 0; };
  auto even = std::views::iota(1) | std::views::filter(is_even) | std::views::take(3);
  static_assert(!std::ranges::common_range<decltype(even)>, "the end is a sentinel");
  this->r.distribute(even.begin(), even.end());
  EXPECT_EQ(this->seen, (std::vector<int>{2, 4, 104, 6, 106}));

  // Filtered references to a container's elements.
  this->seen.clear();
  const std::vector<int> stored{5, 2, 8, 3};
  auto small = stored | std::views::filter([](const int& e) { return e < 6; });
  this->r.distribute(small.begin(), small.end());
  EXPECT_EQ(this->seen, (std::vector<int>{5, 105, 2, 3, 103}));
#endif
}
#endif

}  // namespace
