// Routes 59049 generated words through routers built with pairs of the four
// priority levels, checks every result bin exactly and prints a report.
// Always exits with status 0; a failed check shows only in the report.

#include <iostream>
#include <string>
#include <vector>

#include "fallthrough.hpp"

namespace {

struct pair_test {
  const char* heading;
  unsigned int first;
  unsigned int second;
  const char* passed;
  const char* failed;
};

const pair_test pair_tests[] = {
    {"Testing Urgent and normal priority", lumo::urgent_priority, lumo::normal_priority,
     "Passed test for urgent and normal priority", "Failed test for urgent and normal priority"},
    {"Testing Urgent and low priority", lumo::urgent_priority, lumo::low_priority,
     "Passed test for urgent and low priority", "Failed test for urgent and low priority"},
    {"Testing high and normal priority", lumo::high_priority, lumo::normal_priority,
     "Passed test for high and normal priority", "Failed test for high and normal priority"},
    {"Testing high and low priority", lumo::high_priority, lumo::low_priority, "Passed test for high and low priority",
     "Failed test for high and low priority"},
    {"Testing normal and low priority", lumo::normal_priority, lumo::low_priority,
     "Passed test for normal and low priority", "Failed test for normal and low priority"},
};

void print_banner() {
  std::cout << "\n\n\nTest:  priority2_fallthrough\n\n";
  std::cout << "Test router with 2 priorities (allowing fall through)\n";
  std::cout << "******************************"
            << "*****************************\n\n";
  std::cout << "Note: Fall through means that a destination\n";
  std::cout << "passes the element on to the next destination.\n\n";
  std::cout << "**********************************************\n\n";
  std::cout << "Results:\n\n";
}

void print_counts(const result_bins& results) {
  std::cout << "results of testing urgent priority and high priority" << std::endl;
  std::cout << "words of length 1: " << results[0].size() << std::endl;
  std::cout << "words of length 2: " << results[1].size() << std::endl;
  std::cout << "counts for all other words, based on starting "
            << "character (case insensitive)" << std::endl;
  for (std::size_t n = 0; n < 26; ++n) {
    std::cout << static_cast<char>('a' + n) << ": " << results[2 + n].size() << std::endl;
  }
  std::cout << "Default: " << results[28].size() << std::endl;
}

}  // namespace

int main() {
  lumo::router<std::string> r;
  result_bins results;
  std::vector<std::string> input;

  print_banner();

  add_destinations(r, results, lumo::urgent_priority, lumo::high_priority);
  createinputstring(input);
  for (auto it = input.begin(); it != input.end(); ++it) {
    r.distribute(it);
  }

  print_counts(results);
  if (validate(results.data())) {
    std::cout << "Passed test for urgent and high priorities" << std::endl;
  } else {
    std::cout << "Failed test for urgent and high priorities" << std::endl;
  }

  for (const pair_test& t : pair_tests) {
    std::cout << t.heading << std::endl;
    const bool passed = testpriority(t.first, t.second, input.cbegin(), input.cend());
    std::cout << (passed ? t.passed : t.failed) << std::endl;
  }

  std::cout << "\n*************     END OF RESULTS     *************\n\n";
  return 0;
}
