#include "fallthrough.hpp"

#include <cstdlib>
#include <iostream>
#include <utility>

namespace {

constexpr char first_char = 'a';
constexpr int alphabet_size = 27;  // 'a' ... 'z' and '{'

constexpr std::size_t words_per_length = 19683;  // 27 * 27 * 27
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
  words.reserve(words.size() + total_words);
  for (int i = 0; i < alphabet_size; ++i) {
    for (int j = 0; j < alphabet_size; ++j) {
      for (int k = 0; k < alphabet_size; ++k) {
        std::string w;
        w += static_cast<char>(first_char + i);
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
    const auto q = static_cast<std::size_t>(std::rand()) % (p + 1);  // NOLINT(cert-msc30-c,cert-msc50-cpp)
    std::swap(words[p], words[q]);
  }
}

bool validate(std::vector<std::string>* results) {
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
  if (!holds(results[28], total_words)) {
    std::cout << "Default case failed" << std::endl;
    return false;
  }
  return true;
}
