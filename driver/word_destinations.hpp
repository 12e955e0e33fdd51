// Destinations over words that append what they accept through an output
// iterator. Copies of one destination write through copies of the same
// iterator, so with a back-insert iterator they all fill the caller's bin.

#ifndef LUMO_DRIVER_WORD_DESTINATIONS_HPP
#define LUMO_DRIVER_WORD_DESTINATIONS_HPP

#include <cctype>
#include <string>

#include "lumo/destination.hpp"

// Takes every word and stops it.
template <typename OutputIterator>
class my_default : public lumo::destination<std::string> {
 public:
  explicit my_default(OutputIterator out) : out(out) {}

  bool distribute(const std::string& s) override {
    *out = s;
    ++out;
    return true;
  }

 private:
  OutputIterator out;
};

// Takes the words whose first character, lower-cased, is `letter`, and lets
// every word fall through. Store a lower-case letter: an upper-case one
// matches nothing. An empty word matches nothing.
template <typename OutputIterator>
class word_sorter : public lumo::destination<std::string> {
 public:
  word_sorter(OutputIterator out, char letter) : out(out), letter(letter) {}

  bool distribute(const std::string& s) override {
    // tolower is only defined on values of unsigned char (and EOF); a plain
    // char above 127 would be negative.
    const int first = std::tolower(static_cast<unsigned char>(s[0]));
    if (first == static_cast<unsigned char>(letter)) {
      *out = s;
      ++out;
    }
    return false;
  }

 private:
  OutputIterator out;
  char letter;
};

// Takes the words of exactly `length` characters, and lets every word fall
// through.
template <typename OutputIterator>
class length_counter : public lumo::destination<std::string> {
 public:
  length_counter(OutputIterator out, std::string::size_type length) : out(out), length(length) {}

  bool distribute(const std::string& s) override {
    if (s.length() == length) {
      *out = s;
      ++out;
    }
    return false;
  }

 private:
  OutputIterator out;
  std::string::size_type length;
};

#endif  // LUMO_DRIVER_WORD_DESTINATIONS_HPP
