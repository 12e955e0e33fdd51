// Random sequences of router and handle operations checked against a plain
// model after every step. The seed comes from LUMO_MODEL_SEED or, when that
// is unset, from std::random_device; a failure prints it so that the run can
// be repeated.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "random_source.hpp"
#include "router_model.hpp"
#include "router_types.hpp"

namespace {

using lumo_test::random_source;

unsigned int seed_from_environment() {
  if (const char* text = std::getenv("LUMO_MODEL_SEED")) {
    return static_cast<unsigned int>(std::stoul(text));
  }
  return std::random_device()();
}

template <typename Router>
class router_model : public testing::Test {};

TYPED_TEST_SUITE(router_model, lumo_test::router_types, lumo_test::router_names);

TYPED_TEST(router_model, random_operations_match_the_model) {
  const unsigned int seed = seed_from_environment();
  constexpr int operations = 100000;
  random_source source(seed);
  lumo_test::model_run<random_source, TypeParam> run(source);
  for (int i = 0; i < operations; ++i) {
    const std::string mismatch = run.step();
    ASSERT_EQ(mismatch, "") << "after operation " << i << "; repeat with LUMO_MODEL_SEED=" << seed;
  }
  EXPECT_EQ(run.finish(), "") << "repeat with LUMO_MODEL_SEED=" << seed;
}

}  // namespace
