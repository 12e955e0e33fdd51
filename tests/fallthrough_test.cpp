/*
 * Tests the three word destinations, the shuffled input generator, the bin checker, the priority
 * routing check and the whole report, working from the small parts up to run_report. Each test
 * reseeds rand with 1 before createinputstring, so every word list is the same one. Output printed
 * to std::cout is caught with captured_stdout and compared as text. The fixture fills one static
 * input once and shares it read-only across its tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fallthrough.hpp"
#include "word_destinations.hpp"

namespace {

using bin = std::vector<std::string>;
using inserter = std::back_insert_iterator<bin>;

// Collects what is written to std::cout while it is alive.
class captured_stdout {
 public:
  // buffer_ is declared before old_, so it is built before this initializer hands its buffer to
  // std::cout.
  captured_stdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  captured_stdout(const captured_stdout&) = delete;
  captured_stdout& operator=(const captured_stdout&) = delete;
  // The destructor body runs before buffer_ is destroyed, so std::cout never keeps a buffer that
  // is gone.
  ~captured_stdout() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// ---- word destinations ------------------------------------------------------

TEST(word_destinations, accept_and_fall_through_as_documented) {
  using maker = std::function<std::unique_ptr<lumo::destination<std::string>>(inserter)>;
  // Each maker binds its parameter now and builds a fresh destination per row, aimed at that row's
  // own bin.
  const auto length = [](std::string::size_type n) -> maker {
    return [n](inserter out) { return std::make_unique<length_counter<inserter>>(out, n); };
  };
  const auto letter = [](char c) -> maker {
    return [c](inserter out) { return std::make_unique<word_sorter<inserter>>(out, c); };
  };
  const maker catch_all = [](inserter out) { return std::make_unique<my_default<inserter>>(out); };

  struct row {
    const char* what;
    maker make;
    std::string word;
    bool taken;
    bool stops;
  };
  // taken says whether the word lands in the bin, and stops is what distribute returns. The letter
  // rows show that matching lowercases the first byte of the word but not the letter: 'q' takes
  // "Quit", while 'Q' takes nothing.
  const row rows[] = {
      {"length 2 takes a two-letter word", length(2), "ab", true, false},
      {"length 2 ignores a three-letter word", length(2), "abc", false, false},
      {"length 0 takes the empty word", length(0), "", true, false},
      {"letter q takes an upper-case Q", letter('q'), "Quit", true, false},
      {"letter q takes a lower-case q", letter('q'), "quit", true, false},
      {"letter q ignores a word starting with {", letter('q'), "{q", false, false},
      {"letter q ignores the empty word", letter('q'), "", false, false},
      {"an upper-case letter matches nothing", letter('Q'), "Quit", false, false},
      {"a non-ASCII first byte matches no letter", letter('a'), "\xC3\xA1rbol", false, false},
      {"a non-ASCII letter byte matches the same byte", letter('\xC3'), "\xC3\xA1rbol", true, false},
      {"the default takes a word and stops it", catch_all, "abc", true, true},
      {"the default takes the empty word", catch_all, "", true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bin out;
    // out is new for each row, so a word left by an earlier row cannot pass.
    const auto d = r.make(std::back_inserter(out));
    EXPECT_EQ(d->distribute(r.word), r.stops);
    EXPECT_EQ(out, r.taken ? bin{r.word} : bin{});
  }
}

TEST(word_destinations, copies_append_to_the_same_bin) {
  bin out;
  length_counter<inserter> a(std::back_inserter(out), 2);
  // b copies a's output iterator, so both append to the same vector in call order.
  length_counter<inserter> b(a);
  a.distribute("ab");
  b.distribute("cd");
  EXPECT_EQ(out, (bin{"ab", "cd"}));
}

// ---- createinputstring ------------------------------------------------------

TEST(createinputstring, makes_59049_words_with_the_expected_counts) {
  // The counts don't depend on the shuffle. The 27 first characters times 2187 make 59049, as do
  // the three lengths times 19683.
  std::srand(1);
  bin words;
  createinputstring(words);
  ASSERT_EQ(words.size(), 59049u);
  std::map<std::size_t, int> by_length;
  std::map<char, int> by_first;
  for (const std::string& w : words) {
    ++by_length[w.size()];
    ++by_first[w[0]];
  }
  EXPECT_EQ(by_length, (std::map<std::size_t, int>{{1, 19683}, {2, 19683}, {3, 19683}}));
  ASSERT_EQ(by_first.size(), 27u);
  // '{' comes right after 'z' in ASCII, so the loop covers 27 consecutive values.
  for (char c = 'a'; c <= '{'; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(by_first[c], 2187);
  }
}

TEST(createinputstring, shuffle_is_the_classic_rand_loop_over_the_nested_order) {
  // Replay the rand() draws the shuffle makes and undo its swaps, last first.
  std::srand(1);
  // Position p drew rand() % (p + 1), a value from 0 to p.
  std::vector<std::size_t> draws(59049);
  for (std::size_t p = 1; p < draws.size(); ++p) {
    draws[p] = static_cast<std::size_t>(std::rand()) % (p + 1);
  }
  std::srand(1);
  bin words;
  createinputstring(words);
  // The shuffle swaps upward from p = 1, so undoing the swaps from the top down restores the
  // nested order. The loop ends after p = 1 without wrapping.
  for (std::size_t p = words.size() - 1; p >= 1; --p) {
    std::swap(words[p], words[draws[p]]);
  }
  // Unshuffled, the words come in triples of lengths 1, 2 and 3, and only the last letter of the
  // three-letter word advances.
  EXPECT_EQ(bin(words.begin(), words.begin() + 6), (bin{"a", "aa", "aaa", "a", "aa", "aab"}));
  EXPECT_EQ(bin(words.end() - 3, words.end()), (bin{"{", "{{", "{{{"}));
}

TEST(createinputstring, gives_the_same_order_from_the_same_seed) {
  bin first;
  bin second;
  std::srand(1);
  createinputstring(first);
  std::srand(1);
  createinputstring(second);
  EXPECT_EQ(first, second);
}

// createinputstring appends rather than clearing, so the existing word stays once and the count is
// 59049 + 1.
TEST(createinputstring, appends_after_existing_words) {
  std::srand(1);
  bin words{"keep"};
  createinputstring(words);
  EXPECT_EQ(words.size(), 59050u);
  EXPECT_EQ(std::count(words.begin(), words.end(), "keep"), 1);
}

// ---- validate ---------------------------------------------------------------

// Bins exactly as routing the program's input fills them, built by hand.
result_bins correct_bins() {
  // Index 0 holds the length-1 bin and index 1 the length-2 bin. Index 2 + n holds the bin for
  // letter 'a' + n, so 'b' is 3, 'd' is 5 and 'z' is 27, and index 28 is the default bin. The
  // default takes all 59049 words.
  result_bins bins;
  bins[0].assign(19683, "a");
  bins[1].assign(19683, "ab");
  for (std::size_t n = 0; n < 26; ++n) {
    bins[2 + n].assign(2187, std::string(1, static_cast<char>('a' + n)) + "x");
  }
  bins[28].assign(59049, "abc");
  return bins;
}

TEST(validate, accepts_correct_bins_silently) {
  result_bins bins = correct_bins();
  const captured_stdout out;
  // validate is given a pointer to the first bin and reads all 29 from it.
  EXPECT_TRUE(validate(bins.data()));
  EXPECT_EQ(out.text(), "");
}

TEST(validate, reports_the_first_failing_check) {
  struct row {
    const char* what;
    std::function<void(result_bins&)> mutate;
    const char* line;
  };
  // validate checks the length-1 bin, the length-2 bin, the letters a to z and then the default.
  // Within each bin it checks the size before the contents, and it prints only the first failure
  // it finds.
  const row rows[] = {
      {"length 1 bin one short", [](result_bins& b) { b[0].pop_back(); }, "Length 1 failed\n"},
      {"length 1 bin one over", [](result_bins& b) { b[0].emplace_back("a"); }, "Length 1 failed\n"},
      {"length 1 bin with a two-letter word", [](result_bins& b) { b[0][7] = "ab"; },
       "String in length 1 container contains a string of not length 1\n"},
      {"length 2 bin one short", [](result_bins& b) { b[1].pop_back(); }, "Length 2 failed\n"},
      {"length 2 bin with a three-letter word", [](result_bins& b) { b[1].back() = "abc"; },
       "String in length 2 container contains a string of not length 2\n"},
      {"letter d bin one over", [](result_bins& b) { b[5].emplace_back("dx"); }, "Begins letter d failed\n"},
      {"letter z bin one short", [](result_bins& b) { b[27].pop_back(); }, "Begins letter z failed\n"},
      {"letter a bin with an upper-case A", [](result_bins& b) { b[2][100] = "Ab"; },
       "String in begins with a container contains a string beginning with A\n"},
      {"letter z bin with a {", [](result_bins& b) { b[27][0] = "{z"; },
       "String in begins with z container contains a string beginning with {\n"},
      {"default bin one short", [](result_bins& b) { b[28].pop_back(); }, "Default case failed\n"},
      {"default bin one over", [](result_bins& b) { b[28].emplace_back("x"); }, "Default case failed\n"},
      {"only the first of two failures", [](result_bins& b) { b[1].clear(), b[28].clear(); }, "Length 2 failed\n"},
      {"a letter bin's size before its contents",
       [](result_bins& b) {
         // Bin 3 is letter b: its size check fails before its wrong word is read.
         b[3][0] = "zz";
         b[3].pop_back();
       },
       "Begins letter b failed\n"},
      {"a letter bin completely before the next",
       [](result_bins& b) {
         // Bin 3 is complete in size, so its bad word is reported before bin 4, letter c, comes up
         // short.
         b[3][0] = "zz";
         b[4].pop_back();
       },
       "String in begins with b container contains a string beginning with z\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    result_bins bins = correct_bins();
    r.mutate(bins);
    // The copy proves that validate leaves the bins it checks unchanged.
    const result_bins before = bins;
    const captured_stdout out;
    EXPECT_FALSE(validate(bins.data()));
    EXPECT_EQ(out.text(), r.line);
    EXPECT_EQ(bins, before);
  }
}

// ---- testpriority -----------------------------------------------------------

class testpriority_on_input : public testing::Test {
 protected:
  // This runs once per suite, so the 59049 words are built once for all the tests that use the
  // fixture.
  static void SetUpTestSuite() {
    std::srand(1);
    createinputstring(input);
  }
  static bin input;
};

bin testpriority_on_input::input;

TEST_F(testpriority_on_input, passes_for_every_pair_in_either_order) {
  const std::pair<unsigned int, unsigned int> pairs[] = {
      {lumo::urgent_priority, lumo::normal_priority}, {lumo::urgent_priority, lumo::low_priority},
      {lumo::high_priority, lumo::normal_priority},   {lumo::high_priority, lumo::low_priority},
      {lumo::normal_priority, lumo::low_priority},    {lumo::low_priority, lumo::urgent_priority},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair.first << ", " << pair.second);
    const captured_stdout out;
    // The second call on the same range must pass as well.
    EXPECT_TRUE(testpriority(pair.first, pair.second, input.cbegin(), input.cend()));
    EXPECT_TRUE(testpriority(pair.first, pair.second, input.cbegin(), input.cend()));
    EXPECT_EQ(out.text(), "");
  }
}

TEST_F(testpriority_on_input, fails_on_a_partial_range) {
  const captured_stdout out;
  // With the first word skipped, some bin is one short, and just one line ending in " failed" is
  // printed.
  EXPECT_FALSE(testpriority(lumo::high_priority, lumo::low_priority, input.cbegin() + 1, input.cend()));
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(" failed\n"), std::string::npos) << text;
}

TEST(testpriority, fails_on_an_empty_range_with_the_length_1_line) {
  const bin empty;
  const captured_stdout out;
  // On an empty range the length-1 check comes first, so its line is the only one.
  EXPECT_FALSE(testpriority(lumo::urgent_priority, lumo::normal_priority, empty.begin(), empty.end()));
  EXPECT_EQ(out.text(), "Length 1 failed\n");
}

// ---- the whole program -------------------------------------------------------

TEST(run_report, passes_on_the_program_input_and_fails_when_any_test_fails) {
  struct row {
    const char* input;
    // make_input fills the words that run_report routes. failed_lines is the expected number of
    // "Failed test for" lines.
    void (*make_input)(std::vector<std::string>&);
    bool passed;
    int failed_lines;
  };
  const row rows[] = {
      {"the program's words", createinputstring, true, 0},
      {"one word short",
       [](std::vector<std::string>& words) {
         createinputstring(words);
         words.pop_back();
       },
       false, 6},
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(rw.input);
    // Reseeding makes both rows start from the same words, so the only difference between them is
    // the dropped word.
    std::srand(1);
    const captured_stdout out;
    EXPECT_EQ(run_report(rw.make_input), rw.passed);
    const std::string text = out.text();
    int failed = 0;
    // The next search starts at at + 1, so each occurrence is counted once.
    for (auto at = text.find("\nFailed test for "); at != std::string::npos;
         at = text.find("\nFailed test for ", at + 1)) {
      ++failed;
    }
    EXPECT_EQ(failed, rw.failed_lines) << text;
    EXPECT_NE(text.find("END OF RESULTS"), std::string::npos);
  }
}

}  // namespace
