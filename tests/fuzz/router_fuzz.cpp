// libFuzzer target: the fuzz input chooses a router type and router and
// handle operations (changes and blocking from inside destinations
// included), which are checked against the same models as the random tests,
// and supplies byte strings (empty ones included) for the word destinations.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "concurrent_model.hpp"
#include "narrow_ordered_router.hpp"
#include "router_model.hpp"
#include "word_destinations.hpp"

namespace {

class fuzz_source {
 public:
  explicit fuzz_source(FuzzedDataProvider& data) : data_(data) {}
  int pick(int lo, int hi) { return data_.ConsumeIntegralInRange(lo, hi); }
  unsigned int any_unsigned() { return data_.ConsumeIntegral<unsigned int>(); }

 private:
  FuzzedDataProvider& data_;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "model mismatch: %s\n", what.c_str());
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) {
    fail(what);
  }
}

// Offers one arbitrary byte string to each kind of word destination.
void words(FuzzedDataProvider& data) {
  using bin = std::vector<std::string>;
  using inserter = std::back_insert_iterator<bin>;
  const std::string word = data.ConsumeRandomLengthString(64);
  const auto letter = data.ConsumeIntegral<char>();
  const auto length = data.ConsumeIntegralInRange<std::string::size_type>(0, 8);

  bin taken;
  my_default<inserter> catch_all(std::back_inserter(taken));
  check(catch_all.distribute(word), "my_default must stop every word");
  check(taken == bin{word}, "my_default must take every word");

  taken.clear();
  word_sorter<inserter> sorter(std::back_inserter(taken), letter);
  check(!sorter.distribute(word), "word_sorter must fall through");
  check(taken.size() <= 1, "word_sorter takes a word at most once");
  if (!taken.empty()) {
    check(!word.empty() || letter == '\0', "only a NUL letter can take the empty word");
    check(std::tolower(static_cast<unsigned char>(word[0])) == static_cast<unsigned char>(letter),
          "word_sorter took a word of another letter");
  }

  taken.clear();
  length_counter<inserter> counter(std::back_inserter(taken), length);
  check(!counter.distribute(word), "length_counter must fall through");
  check(taken == (word.size() == length ? bin{word} : bin{}), "length_counter took the wrong word");
}

// Drives one router type through the operations the input chooses.
template <typename Router>
void drive(FuzzedDataProvider& data) {
  fuzz_source source(data);
  lumo_test::model_run<fuzz_source, Router> run(source);
  while (data.remaining_bytes() > 0) {
    if (data.ConsumeIntegralInRange(0, 3) == 0) {
      words(data);
      continue;
    }
    const std::string mismatch = run.step();
    if (!mismatch.empty()) {
      fail(mismatch);
    }
  }
  const std::string mismatch = run.finish();
  if (!mismatch.empty()) {
    fail(mismatch);
  }
}

// Drives a concurrent_router through the operations the input chooses,
// against its own model; up to 80 destinations, one leaf and then two.
void drive_concurrent(FuzzedDataProvider& data) {
  fuzz_source source(data);
  lumo_test::concurrent_model<fuzz_source> run(source, 80);
  for (int step = 0; data.remaining_bytes() > 0; ++step) {
    const std::string mismatch = run.step(step);
    if (!mismatch.empty()) {
      fail(mismatch);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0:
      drive<lumo::router<int>>(data);
      break;
    case 1:
      drive<lumo::ordered_router<int>>(data);
      break;
    case 2:
      // Nodes of 8 entries: the few dozen destinations a run reaches split
      // and merge leaves and inner nodes.
      drive<lumo_test::narrow_ordered_router<int>>(data);
      break;
    default:
      drive_concurrent(data);
      break;
  }
  return 0;
}
