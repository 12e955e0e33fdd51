// A destination for tests that records what happens to it.

#ifndef LUMO_TESTS_PROBE_HPP
#define LUMO_TESTS_PROBE_HPP

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"

namespace lumo_test {

// What every probe sharing one tally has seen.
struct tally {
  int live = 0;                                         // probes constructed and not yet destroyed
  int copies = 0;                                       // copy constructions
  int moves = 0;                                        // move constructions
  int destroyed = 0;                                    // destructions
  int copies_before_throw = -1;                         // when >= 0, the copy after this many throws
  bool moves_throw = false;                             // every move construction throws
  std::vector<int> visits;                              // probe ids, in the order they were offered elements
  std::vector<int> destructions;                        // probe ids, in the order they were destroyed
  void (*on_visit)(void* context, int id) = nullptr;    // called after each visit is logged
  void (*on_destroy)(void* context, int id) = nullptr;  // called after each destruction is logged
  void* context = nullptr;
};

struct copy_failure : std::runtime_error {
  copy_failure() : std::runtime_error("probe copy failed") {}
};

struct move_failure : std::runtime_error {
  move_failure() : std::runtime_error("probe move failed") {}
};

struct distribute_failure : std::runtime_error {
  distribute_failure() : std::runtime_error("probe distribute failed") {}
};

constexpr int never = INT_MIN;      // stop_on value: always fall through
constexpr int always = INT_MAX;     // stop_on value: always stop
constexpr int raise = INT_MAX - 1;  // stop_on value: throw from distribute

// Records its id in the tally's visit log for every element it is offered.
// Stops the element when it equals `stop_on` (or always, or never).
class probe final : public lumo::destination<int> {
 public:
  probe(tally& t, int id, int stop_on = never) : t_(&t), id_(id), stop_on_(stop_on) { ++t_->live; }

  probe(const probe& other) : t_(other.t_), id_(other.id_), stop_on_(other.stop_on_) {
    if (t_->copies_before_throw == 0) {
      throw copy_failure();
    }
    if (t_->copies_before_throw > 0) {
      --t_->copies_before_throw;
    }
    ++t_->copies;
    ++t_->live;
  }

  // Not noexcept, so that a throwing move can be tested.
  // NOLINTNEXTLINE(performance-noexcept-move-constructor)
  probe(probe&& other) : t_(other.t_), id_(other.id_), stop_on_(other.stop_on_) {
    if (t_->moves_throw) {
      throw move_failure();
    }
    ++t_->moves;
    ++t_->live;
  }

  probe& operator=(const probe&) = default;
  probe& operator=(probe&&) = default;

  ~probe() override {
    t_->destructions.push_back(id_);
    ++t_->destroyed;
    --t_->live;
    if (t_->on_destroy != nullptr) {
      t_->on_destroy(t_->context, id_);
    }
  }

  bool distribute(const int& element) override {
    t_->visits.push_back(id_);
    if (t_->on_visit != nullptr) {
      t_->on_visit(t_->context, id_);
    }
    if (stop_on_ == raise) {
      throw distribute_failure();
    }
    return stop_on_ == always || element == stop_on_;
  }

  int id() const { return id_; }

 private:
  tally* t_;
  int id_;
  int stop_on_;
};

// Routes `element` through `r` (any router of int) and returns the ids
// visited, in order.
template <typename Router>
std::vector<int> route(Router& r, tally& t, int element) {
  t.visits.clear();
  r.distribute(element);
  return t.visits;
}

// Adds `value` with `priority` to `heap`, a vector of (priority, value) pairs
// in push-heap storage order, by the textbook sift-up: the new entry moves
// up past every parent of lower priority and stops below a parent of equal
// or higher priority. Written out rather than calling std::push_heap, so that
// the tests do not check the library against itself.
template <typename V>
void model_push_heap(std::vector<std::pair<unsigned int, V>>& heap, unsigned int priority, const V& value) {
  heap.emplace_back(priority, value);
  std::size_t hole = heap.size() - 1;
  while (hole > 0 && heap[(hole - 1) / 2].first < priority) {
    heap[hole] = heap[(hole - 1) / 2];
    hole = (hole - 1) / 2;
  }
  heap[hole] = {priority, value};
}

// Takes the entry at `at` out of `heap` (as model_push_heap builds it) by the
// textbook heap erase: the last entry moves into its place, then up while its
// priority is greater than its parent's, or else down while a child's
// priority is greater than its own, swapping with the greater child (the left
// one when the two tie).
template <typename V>
void model_heap_erase(std::vector<std::pair<unsigned int, V>>& heap, std::size_t at) {
  heap[at] = heap.back();
  heap.pop_back();
  if (at == heap.size()) {
    return;
  }
  std::size_t i = at;
  bool moved_up = false;
  while (i > 0 && heap[(i - 1) / 2].first < heap[i].first) {
    std::swap(heap[i], heap[(i - 1) / 2]);
    i = (i - 1) / 2;
    moved_up = true;
  }
  if (moved_up) {
    return;
  }
  for (;;) {
    const std::size_t left = 2 * i + 1;
    const std::size_t right = left + 1;
    if (left >= heap.size()) {
      return;
    }
    std::size_t child = left;
    if (right < heap.size() && heap[left].first < heap[right].first) {
      child = right;
    }
    if (!(heap[i].first < heap[child].first)) {
      return;
    }
    std::swap(heap[i], heap[child]);
    i = child;
  }
}

// The order an ordered_router visits (priority, value) pairs given in the
// order of adding: non-increasing priority, ties in the order of adding.
template <typename V>
std::vector<std::pair<unsigned int, V>> model_sorted(std::vector<std::pair<unsigned int, V>> added) {
  std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return added;
}

// The order each router type keeps as destinations come and go, written
// out independently of the library: for router<T> a heap built by push-heap
// and taken apart by the textbook heap erase, for ordered_router<T> full
// priority order, ties in the order of adding.
template <typename Router>
class order_model {
 public:
  void add(unsigned int priority, int id) {
    if constexpr (std::is_same_v<Router, lumo::router<int>>) {
      lumo_test::model_push_heap(entries_, priority, id);
    } else {
      entries_.emplace_back(priority, id);
    }
  }
  // Removes `id`, if present.
  void remove(int id) {
    const auto at = static_cast<std::size_t>(
        std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.second == id; }) -
        entries_.begin());
    if (at == entries_.size()) {
      return;
    }
    if constexpr (std::is_same_v<Router, lumo::router<int>>) {
      lumo_test::model_heap_erase(entries_, at);
    } else {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  std::vector<int> order() const {
    std::vector<int> order;
    const std::vector<std::pair<unsigned int, int>> in_order =
        std::is_same_v<Router, lumo::router<int>> ? entries_ : lumo_test::model_sorted(entries_);
    order.reserve(in_order.size());
    for (const auto& e : in_order) {
      order.push_back(e.second);
    }
    return order;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<unsigned int, int>> entries_;
};

// The heap built by adding `priorities` in order, as (priority, index of
// adding) pairs in storage order.
inline std::vector<std::pair<unsigned int, int>> heap_model(const std::vector<unsigned int>& priorities) {
  std::vector<std::pair<unsigned int, int>> heap;
  for (std::size_t i = 0; i < priorities.size(); ++i) {
    model_push_heap(heap, priorities[i], static_cast<int>(i));
  }
  return heap;
}

}  // namespace lumo_test

#endif  // LUMO_TESTS_PROBE_HPP
