/*
 * Produces the 59049 input words, checks the 29 result bins against the counts that routing them
 * must give, and runs the whole priority report. createinputstring() fills a vector that
 * run_report() routes through a router wired by add_destinations(). validate() then inspects the
 * bins by index and prints only the first mismatch. The same shuffled input is reused by
 * testpriority() for five further priority pairs, each with fresh bins, and the report's result is
 * the conjunction of all six checks.
 */
#include "fallthrough.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

namespace {

constexpr char first_char = 'a';
// Words beginning with '{' match none of the 26 letter bins, so they reach only the default bin.
constexpr int alphabet_size = 27;  // 'a' ... 'z' and '{'

constexpr std::size_t words_per_length = 19683;  // 27 * 27 * 27
// For a given first letter i, each of the 729 (j, k) iterations pushes one word of each length
// starting with i.
constexpr std::size_t words_per_letter = 2187;   // 3 * 27 * 27
constexpr std::size_t total_words = 59049;       // 3 * 27 * 27 * 27

// Checks that `bin` holds exactly `expected` words.
bool holds(const std::vector<std::string>& bin, std::size_t expected) { return bin.size() == expected; }

// Checks the bin of the words of `length` (1 or 2): its size first, then each
// word, printing the first failure.
bool check_length_bin(const std::vector<std::string>& bin, std::size_t length) {
  if (!holds(bin, words_per_length)) {
    std::cout << "Length " << length << " failed" << std::endl;
    return false;
  }
  for (const std::string& w : bin) {
    if (w.length() != length) {
      std::cout << "String in length " << length << " container contains a string of "
                << "not length " << length << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

void createinputstring(std::vector<std::string>& words) {
  // Reserves on top of what `words` already holds, because the words are appended rather than
  // assigned.
  words.reserve(words.size() + total_words);
  for (int i = 0; i < alphabet_size; ++i) {
    for (int j = 0; j < alphabet_size; ++j) {
      for (int k = 0; k < alphabet_size; ++k) {
        std::string w;
        w += static_cast<char>(first_char + i);
        // The same string grows in place, so one iteration pushes its one-, two- and
        // three-character prefixes: for i = 0, j = 1, k = 2 that is "a", "ab", "abc". As a result
        // "a" alone appears 729 times.
        words.push_back(w);
        w += static_cast<char>(first_char + j);
        words.push_back(w);
        w += static_cast<char>(first_char + k);
        words.push_back(w);
      }
    }
  }
  // The classic random shuffle, kept exactly so that the order matches every
  // earlier run of the program.
  for (std::size_t p = 1; p < words.size(); ++p) {
    // Position p swaps with an index in [0, p], so the order depends only on the rand() sequence
    // at the time of the call.
    const auto q = static_cast<std::size_t>(std::rand()) % (p + 1);  // NOLINT(cert-msc30-c,cert-msc50-cpp)
    std::swap(words[p], words[q]);
  }
}

bool validate(std::vector<std::string>* results) {
  // The length bins are checked first, and a failure there returns before any letter bin is read,
  // so at most one line is printed.
  if (!check_length_bin(results[0], 1) || !check_length_bin(results[1], 2)) {
    return false;
  }
  for (std::size_t bin = 2; bin < 28; ++bin) {
    const auto letter = static_cast<char>('a' + (bin - 2));
    if (!holds(results[bin], words_per_letter)) {
      std::cout << "Begins letter " << letter << " failed" << std::endl;
      return false;
    }
    for (const std::string& w : results[bin]) {
      if (w[0] != letter) {
        std::cout << "String in begins with " << letter << " container "
                  << "contains a string beginning with " << w[0] << std::endl;
        return false;
      }
    }
  }
  // Every word falls through to the default, so its bin must hold all 59049, duplicates included.
  if (!holds(results[28], total_words)) {
    std::cout << "Default case failed" << std::endl;
    return false;
  }
  return true;
}

namespace {

// One row of the report: the two priorities passed to testpriority() and the lines printed before
// and after it.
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

bool run_report(void (*make_input)(std::vector<std::string>&)) {
  lumo::router<std::string> r;
  result_bins results;
  std::vector<std::string> input;

  print_banner();

  add_destinations(r, results, lumo::urgent_priority, lumo::high_priority);
  make_input(input);
  for (auto it = input.begin(); it != input.end(); ++it) {
    r.distribute(it);
  }

  print_counts(results);
  // results.data() points at the first of the 29 contiguous vectors that validate() indexes 0 to
  // 28.
  bool all_passed = validate(results.data());
  if (all_passed) {
    std::cout << "Passed test for urgent and high priorities" << std::endl;
  } else {
    std::cout << "Failed test for urgent and high priorities" << std::endl;
  }

  for (const pair_test& t : pair_tests) {
    std::cout << t.heading << std::endl;
    // The already shuffled `input` is reused, so every pair routes the same words in the same
    // order.
    const bool passed = testpriority(t.first, t.second, input.cbegin(), input.cend());
    std::cout << (passed ? t.passed : t.failed) << std::endl;
    // `passed` is computed before the &&, so one failure does not skip the remaining tests.
    all_passed = all_passed && passed;
  }

  std::cout << "\n*************     END OF RESULTS     *************\n\n";
  return all_passed;
}
