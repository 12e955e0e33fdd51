// The source of choices that the random model tests give their models: a
// seeded std::mt19937, so that a failing run can be repeated.

#ifndef LUMO_TESTS_RANDOM_SOURCE_HPP
#define LUMO_TESTS_RANDOM_SOURCE_HPP

#include <random>

namespace lumo_test {

class random_source {
 public:
  explicit random_source(unsigned int seed) : rng_(seed) {}
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  unsigned int any_unsigned() { return std::uniform_int_distribution<unsigned int>()(rng_); }

 private:
  std::mt19937 rng_;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_RANDOM_SOURCE_HPP
