// Random sequences of changes and routings on one concurrent_router, from
// one thread, checked against the model of concurrent_model.hpp after every
// step.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "concurrent_model.hpp"
#include "random_source.hpp"

namespace {

TEST(concurrent_router_model, random_changes_and_routings_match_the_model) {
  struct row {
    unsigned int seed;
    std::size_t largest;  // destinations at most
  };
  const row rows[] = {
      {1, 12},   // one small leaf
      {2, 80},   // one leaf, then two
      {3, 300},  // leaves that split, empty and join
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::Message() << "seed " << rw.seed << ", up to " << rw.largest);
    lumo_test::random_source source(rw.seed);
    lumo_test::concurrent_model<lumo_test::random_source> m(source, rw.largest);
    for (int step = 0; step < 12000; ++step) {
      const std::string wrong = m.step(step);
      ASSERT_EQ(wrong, "") << "at step " << step;
    }
  }
}

}  // namespace
