// The pieces of the priority2_fallthrough program: the input words, the
// result bins and their validation, and one complete routing test.

#ifndef LUMO_DRIVER_FALLTHROUGH_HPP
#define LUMO_DRIVER_FALLTHROUGH_HPP

#include <array>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "lumo/router.hpp"
#include "word_destinations.hpp"

// The result bins of one run, filled by the destinations that
// add_destinations() adds:
//   0        words of length 1
//   1        words of length 2
//   2 + n    words beginning with 'a' + n, for n = 0 ... 25
//   28       every word (the default destination)
constexpr std::size_t bin_count = 29;
using result_bins = std::array<std::vector<std::string>, bin_count>;

// Appends every one-, two- and three-character word over the 27 characters
// 'a' ... 'z' and '{' (each three-character word preceded by its two
// prefixes: 59049 words in all) and shuffles the whole of `words` with rand(),
// which the program never seeds, so the order is the same in every run.
void createinputstring(std::vector<std::string>& words);

// Checks the 29 bins starting at `results` against the counts and contents
// that routing all of createinputstring()'s words must give. Prints one line
// describing the first failure and returns false, or prints nothing and
// returns true.
bool validate(std::vector<std::string>* results);

// Adds the program's destinations to `r`, writing into `results`: two length
// counters with `first_priority`, 26 word sorters with `second_priority`, and
// the default.
inline void add_destinations(lumo::router<std::string>& r, result_bins& results, unsigned int first_priority,
                             unsigned int second_priority) {
  using inserter = std::back_insert_iterator<std::vector<std::string>>;
  r.add_destination(length_counter<inserter>(std::back_inserter(results[0]), 1), first_priority);
  r.add_destination(length_counter<inserter>(std::back_inserter(results[1]), 2), first_priority);
  for (std::size_t n = 0; n < 26; ++n) {
    const auto letter = static_cast<char>(std::tolower('a' + static_cast<int>(n)));
    r.add_destination(word_sorter<inserter>(std::back_inserter(results[2 + n]), letter), second_priority);
  }
  r.set_default(my_default<inserter>(std::back_inserter(results[28])));
}

// Routes [begin, end) through a fresh router built by add_destinations() into
// fresh bins and returns what validate() says of them. Nothing outlives the
// call.
template <typename Iterator>
bool testpriority(unsigned int first_priority, unsigned int second_priority, Iterator begin, Iterator end) {
  lumo::router<std::string> r;
  result_bins results;
  add_destinations(r, results, first_priority, second_priority);
  for (Iterator it = begin; it != end; ++it) {
    r.distribute(it);
  }
  return validate(results.data());
}

// The whole program: prints the banner, routes the words that `make_input`
// appends (createinputstring in the program) through the urgent/high router
// and prints the bin counts, then runs the five other priority pairs, with a
// pass or fail line for each of the six tests and the closing banner.
// Returns whether every test passed; the program's exit status says the same.
bool run_report(void (*make_input)(std::vector<std::string>&));

#endif  // LUMO_DRIVER_FALLTHROUGH_HPP
