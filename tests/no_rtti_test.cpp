// Built with RTTI turned off: every router kind still takes each kind of
// destination, copies one passed as its own type whole, and refuses null and
// empty ones. (What it cannot refuse there, a derived destination passed
// through a reference to a concrete base, is left to the user; see the
// README.)

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "router_types.hpp"

#if defined(__GXX_RTTI) || defined(_CPPRTTI)
#error "this test must be compiled without RTTI"
#endif

namespace {

using log_type = std::vector<int>;

// A concrete base class and one derived from it, as a user's filter
// hierarchy might have.
struct base_filter : lumo::destination<int> {
  explicit base_filter(log_type* log) : log(log) {}
  bool distribute(const int&) override {
    log->push_back(0);
    return false;
  }
  log_type* log;
};

struct derived_filter : base_filter {
  using base_filter::base_filter;
  bool distribute(const int&) override {
    log->push_back(1);
    return false;
  }
};

template <typename Router>
class without_rtti : public testing::Test {};
TYPED_TEST_SUITE(without_rtti, lumo_test::every_router_type, lumo_test::router_names);

TYPED_TEST(without_rtti, destinations_passed_as_their_own_type_are_added_whole) {
  log_type log;
  const derived_filter derived(&log);
  std::unique_ptr<base_filter> owned = std::make_unique<derived_filter>(&log);
  TypeParam r;
  r.add_destination(derived, 4);
  r.add_destination(derived_filter(&log), 3);
  r.add_destination(std::move(owned), 2);
  r.add_destination([&log](const int&) { log.push_back(2); }, 1);
  r.set_default(std::function<void(const int&)>([&log](const int&) { log.push_back(3); }));
  r.distribute(0);
  EXPECT_EQ(log, (log_type{1, 1, 1, 2, 3}));
}

TYPED_TEST(without_rtti, null_and_empty_destinations_are_still_refused) {
  log_type log;
  TypeParam r;
  r.add_destination(base_filter(&log), 1);
  EXPECT_THROW(r.add_destination(std::unique_ptr<derived_filter>(), 2), std::invalid_argument);
  EXPECT_THROW(r.add_destination(static_cast<bool (*)(const int&)>(nullptr), 2), std::invalid_argument);
  EXPECT_THROW(r.set_default(std::function<bool(const int&)>()), std::invalid_argument);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_FALSE(r.has_default());
  r.distribute(0);
  EXPECT_EQ(log, log_type{0});
}

}  // namespace
