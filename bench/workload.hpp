// The program's workload, routed through lumo and through the alternatives a
// user might pick instead: 59049 words, 28 destinations that fall through
// (two by length, 26 by first letter) and a default that stops.
//
// Each implementation is a class with
//   template <class Set> explicit impl(Set& set);   // connect the set's destinations
//   void route(const std::vector<std::string>& words);
// and a `name` with the key the reports group by.

#ifndef LUMO_BENCH_WORKLOAD_HPP
#define LUMO_BENCH_WORKLOAD_HPP

#include <array>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fallthrough.hpp"
#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "word_destinations.hpp"

#if LUMO_BENCH_HAVE_SIGNALS2
#include <boost/signals2.hpp>
#endif
#if LUMO_BENCH_HAVE_SIGC
#include <sigc++/sigc++.h>
#endif

namespace lumo_bench {

using word = std::string;

inline const std::vector<word>& input_words() {
  static const std::vector<word> words = [] {
    std::vector<word> w;
    std::srand(1);
    createinputstring(w);
    return w;
  }();
  return words;
}

// Every word reaches the 28 fall-through destinations and then the default.
constexpr std::size_t visits_per_word = 29;

// ---- destinations that only count, so that dispatch dominates ---------------

class count_length final : public lumo::destination<word> {
 public:
  count_length(std::size_t length, std::size_t* hits) : length_(length), hits_(hits) {}
  bool distribute(const word& w) override {
    *hits_ += w.size() == length_ ? 1 : 0;
    return false;
  }

 private:
  std::size_t length_;
  std::size_t* hits_;
};

class count_letter final : public lumo::destination<word> {
 public:
  count_letter(char letter, std::size_t* hits) : letter_(letter), hits_(hits) {}
  bool distribute(const word& w) override {
    *hits_ += w[0] == letter_ ? 1 : 0;
    return false;
  }

 private:
  char letter_;
  std::size_t* hits_;
};

class count_all final : public lumo::destination<word> {
 public:
  explicit count_all(std::size_t* hits) : hits_(hits) {}
  bool distribute(const word&) override {
    ++*hits_;
    return true;
  }

 private:
  std::size_t* hits_;
};

// The destinations of one run, with the priorities the program gives them.
// `each(f)` calls f(destination, priority) in the order of adding;
// `fallback()` is the default.
struct counting_set {
  static constexpr const char* name = "counting";
  std::array<std::size_t, bin_count> hits{};

  template <typename F>
  void each(F&& f) {
    f(count_length(1, &hits[0]), lumo::urgent_priority);
    f(count_length(2, &hits[1]), lumo::urgent_priority);
    for (std::size_t n = 0; n < 26; ++n) {
      f(count_letter(static_cast<char>('a' + n), &hits[2 + n]), lumo::high_priority);
    }
  }
  count_all fallback() { return count_all(&hits[28]); }
  void reset() { hits.fill(0); }
  std::size_t total() const { return hits[28]; }
};

// ---- the program's own destinations, which append to bins -------------------

struct appending_set {
  static constexpr const char* name = "appending";
  using inserter = std::back_insert_iterator<std::vector<word>>;
  result_bins bins;

  appending_set() {
    for (auto& b : bins) {
      b.reserve(input_words().size());
    }
  }

  template <typename F>
  void each(F&& f) {
    f(length_counter<inserter>(std::back_inserter(bins[0]), 1), lumo::urgent_priority);
    f(length_counter<inserter>(std::back_inserter(bins[1]), 2), lumo::urgent_priority);
    for (std::size_t n = 0; n < 26; ++n) {
      f(word_sorter<inserter>(std::back_inserter(bins[2 + n]), static_cast<char>('a' + n)), lumo::high_priority);
    }
  }
  my_default<inserter> fallback() { return my_default<inserter>(std::back_inserter(bins[28])); }
  void reset() {
    for (auto& b : bins) {
      b.clear();
    }
  }
  std::size_t total() const { return bins[28].size(); }
};

// ---- implementations ----------------------------------------------------------

// lumo with the set's destination classes, or with each wrapped in a lambda
// (see calling() below) to measure callables as destinations.
template <typename Router, bool Lambdas>
class lumo_generic {
 public:
  template <class Set>
  explicit lumo_generic(Set& set) {
    set.each([this](const auto& d, unsigned int priority) { router_.add_destination(as_added(d), priority); });
    router_.set_default(as_added(set.fallback()));
  }
  void route(const std::vector<word>& words) {
    for (auto it = words.begin(); it != words.end(); ++it) {
      router_.distribute(it);
    }
  }

 private:
  template <typename D>
  static auto as_added(const D& d);
  Router router_;
};

struct lumo_router : lumo_generic<lumo::router<word>, false> {
  static constexpr const char* name = "lumo";
  using lumo_generic::lumo_generic;
};

struct lumo_ordered : lumo_generic<lumo::ordered_router<word>, false> {
  static constexpr const char* name = "lumo_ordered";
  using lumo_generic::lumo_generic;
};

struct lumo_lambdas : lumo_generic<lumo::router<word>, true> {
  static constexpr const char* name = "lumo_lambdas";
  using lumo_generic::lumo_generic;
};

struct lumo_concurrent : lumo_generic<lumo::concurrent_router<word>, false> {
  static constexpr const char* name = "lumo_concurrent";
  using lumo_generic::lumo_generic;
};

// The floor for run-time polymorphic dispatch: a hand-written loop over the
// destinations, already in priority order, behind unique_ptr.
class virtual_loop {
 public:
  static constexpr const char* name = "virtual_loop";
  template <class Set>
  explicit virtual_loop(Set& set) {
    set.each([this](const auto& d, unsigned int) {
      destinations_.push_back(std::make_unique<std::decay_t<decltype(d)>>(d));
    });
    fallback_ = std::make_unique<decltype(set.fallback())>(set.fallback());
  }
  void route(const std::vector<word>& words) {
    for (const word& w : words) {
      bool stopped = false;
      for (const auto& d : destinations_) {
        if (d->distribute(w)) {
          stopped = true;
          break;
        }
      }
      if (!stopped) {
        fallback_->distribute(w);
      }
    }
  }

 private:
  std::vector<std::unique_ptr<lumo::destination<word>>> destinations_;
  std::unique_ptr<lumo::destination<word>> fallback_;
};

// A callable that owns a copy of destination `d` and calls its distribute,
// for the implementations built on callables rather than on destinations.
template <typename D>
auto calling(const D& d) {
  return [dest = d](const word& w) mutable { return dest.distribute(w); };
}

template <typename Router, bool Lambdas>
template <typename D>
auto lumo_generic<Router, Lambdas>::as_added(const D& d) {
  if constexpr (Lambdas) {
    return calling(d);
  } else {
    return d;
  }
}

class std_function {
 public:
  static constexpr const char* name = "std_function";
  template <class Set>
  explicit std_function(Set& set) {
    set.each([this](const auto& d, unsigned int) { functions_.emplace_back(calling(d)); });
    fallback_ = calling(set.fallback());
  }
  void route(const std::vector<word>& words) {
    for (const word& w : words) {
      bool stopped = false;
      for (auto& f : functions_) {
        if (f(w)) {
          stopped = true;
          break;
        }
      }
      if (!stopped) {
        fallback_(w);
      }
    }
  }

 private:
  std::vector<std::function<bool(const word&)>> functions_;
  std::function<bool(const word&)> fallback_;
};

// Calls slots in order and stops at the first that returns true.
struct stop_at_first_true {
  using result_type = bool;
  template <typename It>
  bool operator()(It first, It last) const {
    for (; first != last; ++first) {
      if (*first) {
        return true;
      }
    }
    return false;
  }
};

#if LUMO_BENCH_HAVE_SIGNALS2
// Priorities as ordered groups (higher first); the default is connected
// after all groups.
class signals2 {
 public:
  static constexpr const char* name = "signals2";
  template <class Set>
  explicit signals2(Set& set) {
    set.each([this](const auto& d, unsigned int priority) { signal_.connect(static_cast<int>(priority), calling(d)); });
    signal_.connect(calling(set.fallback()), boost::signals2::at_back);
  }
  void route(const std::vector<word>& words) {
    for (const word& w : words) {
      signal_(w);
    }
  }

 private:
  boost::signals2::signal<bool(const word&), stop_at_first_true, int, std::greater<int>> signal_;
};
#endif

#if LUMO_BENCH_HAVE_SIGC
// No priorities: slots run in the order they are connected, which is already
// the priority order here.
class sigc {
 public:
  static constexpr const char* name = "sigc";
  template <class Set>
  explicit sigc(Set& set) {
    set.each([this](const auto& d, unsigned int) { signal_.connect(calling(d)); });
    signal_.connect(calling(set.fallback()));
  }
  void route(const std::vector<word>& words) {
    for (const word& w : words) {
      signal_.emit(w);
    }
  }

 private:
  ::sigc::signal<bool(const word&)>::accumulated<stop_at_first_true> signal_;
};
#endif

}  // namespace lumo_bench

#endif  // LUMO_BENCH_WORKLOAD_HPP
