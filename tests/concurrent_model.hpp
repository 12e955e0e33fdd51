// A single-thread model of lumo::concurrent_router<int>, shared by the
// random test and the fuzzer: `Source` chooses the operations through
// `int pick(int lo, int hi)`. Each step adds, removes, blocks, sets or
// removes the default, clears, or routes one element during which a
// destination may make changes and nested routings; the model then checks
// each routing's order, that the rest of a routing skips what was removed
// or blocked during it and never reaches what was added during it, and that
// every removed destination is destroyed exactly once, outside
// add_destination and outside the removal of another, before the step that
// removed it is over, and may call the router as it goes.

#ifndef LUMO_TESTS_CONCURRENT_MODEL_HPP
#define LUMO_TESTS_CONCURRENT_MODEL_HPP

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumo/concurrent_router.hpp"

namespace lumo_test {

template <typename Source>
class concurrent_model {
 public:
  concurrent_model(Source& source, std::size_t largest) : source_(source), largest_(largest) {}
  concurrent_model(const concurrent_model&) = delete;
  concurrent_model& operator=(const concurrent_model&) = delete;
  ~concurrent_model() { dying_ = true; }

  // Runs one step; returns what differs from the model, or "".
  std::string step(int number) {
    const unsigned int c = below(100);
    const bool growing = (number / 3000) % 2 == 0;
    if (c < (growing ? 45u : 25u) && live() < largest_) {
      add();
    } else if (c < 70) {
      remove();
    } else if (c < 78) {
      block(c < 74);
    } else if (c < 79) {
      const int p = next_probe_++;
      r_.set_default(std::make_unique<probe>(*this, p, true));
      default_ = p;
    } else if (c < 80) {
      r_.remove_default();
      default_ = 0;
    } else if (c < 81 && below(20) == 0) {
      r_.clear();
      for (auto& entry : model_) {
        entry.second.present = false;
      }
      default_ = 0;
    } else {
      route();
    }
    if (r_.size() != live()) {
      wrong_ << "size " << r_.size() << ", model " << live() << "; ";
    }
    // What this step removed is destroyed by now, and leaves the model.
    for (auto e = model_.begin(); e != model_.end();) {
      if (e->second.present) {
        ++e;
        continue;
      }
      if (destroyed_[e->first] != 1) {
        wrong_ << e->first << " removed and destroyed " << destroyed_[e->first] << " times; ";
      }
      e = model_.erase(e);
    }
    return std::exchange(wrong_, std::ostringstream()).str();
  }

 private:
  struct entry {
    unsigned int priority;
    std::uint64_t order;
    lumo::destination_id id;
    bool blocked;
    bool present;
  };

  struct visit {
    int depth;
    int probe;
  };

  class probe final : public lumo::destination<int> {
   public:
    probe(concurrent_model& m, int number, bool fallback) : m_(m), number_(number), fallback_(fallback) {}
    probe(const probe&) = delete;
    probe& operator=(const probe&) = delete;
    ~probe() override { m_.destroyed(number_); }
    bool distribute(const int&) override {
      m_.visited(fallback_ ? -number_ : number_);
      return false;
    }

   private:
    concurrent_model& m_;
    int number_;
    bool fallback_;
  };

  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(model_.begin(), model_.end(), [](const auto& e) { return e.second.present; }));
  }

  // The present destinations in visiting order, blocked ones included.
  std::vector<int> in_order() const {
    std::vector<std::pair<std::pair<unsigned int, std::uint64_t>, int>> keyed;
    for (const auto& e : model_) {
      if (e.second.present) {
        keyed.push_back({{~e.second.priority, e.second.order}, e.first});
      }
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<int> order;
    order.reserve(keyed.size());
    for (const auto& k : keyed) {
      order.push_back(k.second);
    }
    return order;
  }

  // What a routing that starts now visits.
  std::vector<int> expected_now() const {
    std::vector<int> visits;
    for (const int p : in_order()) {
      if (!model_.at(p).blocked) {
        visits.push_back(p);
      }
    }
    if (default_ != 0) {
      visits.push_back(-default_);
    }
    return visits;
  }

  // A value in [0, n).
  unsigned int below(unsigned int n) { return static_cast<unsigned int>(source_.pick(0, static_cast<int>(n) - 1)); }

  int any_present() {
    const std::vector<int> order = in_order();
    return order.empty() ? 0 : order[below(static_cast<unsigned int>(order.size()))];
  }

  void add() {
    const int p = next_probe_++;
    const unsigned int priority = below(4);
    ++adding_;
    const lumo::destination_id id = r_.add_destination(std::make_unique<probe>(*this, p, false), priority);
    --adding_;
    model_[p] = {priority, next_order_++, id, false, true};
  }

  void remove() {
    const int p = any_present();
    if (p == 0) {
      return;
    }
    const int outer = std::exchange(removing_, p);
    if (!r_.remove_destination(model_[p].id)) {
      wrong_ << "the removal of " << p << " found nothing; ";
    }
    removing_ = outer;
    model_[p].present = false;
    if (r_.remove_destination(model_[p].id)) {
      wrong_ << "a second removal of " << p << " found it; ";
    }
  }

  void block(bool blocking) {
    const int p = any_present();
    if (p == 0) {
      return;
    }
    const bool found = blocking ? r_.block(model_[p].id) : r_.unblock(model_[p].id);
    if (!found) {
      wrong_ << (blocking ? "block" : "unblock") << " of " << p << " found nothing; ";
    }
    model_[p].blocked = blocking;
  }

  void visited(int p) {
    visits_.push_back({depth_, p});
    if (p > 0 && p == trigger_ && depth_ == 1) {
      trigger_ = 0;
      ++inside_;
      act();
      --inside_;
    }
  }

  void destroyed(int p) {
    if (dying_) {
      return;
    }
    if (++destroyed_[p] != 1) {
      wrong_ << p << " destroyed twice; ";
    }
    if (adding_ != 0) {
      wrong_ << p << " destroyed inside add_destination; ";
    }
    if (removing_ != 0 && removing_ != p) {
      wrong_ << p << " destroyed inside the removal of " << removing_ << "; ";
    }
    if (inside_ != 0 && removing_ != p) {
      wrong_ << p << " destroyed inside a routing, outside its removal; ";
    }
    // Takes the router's lock: a destructor run under it would hang here.
    static_cast<void>(r_.contains(lumo::destination_id()));
    if (const auto e = model_.find(p); e != model_.end()) {
      static_cast<void>(r_.blocked(e->second.id));
    }
  }

  // What the destination that triggers does while the outer routing is at
  // it: a few changes and nested routings.
  void act() {
    const unsigned int count = 1 + below(8);
    for (unsigned int i = 0; i < count; ++i) {
      const unsigned int c = below(100);
      if (c < 40) {
        add();
      } else if (c < 80) {
        remove();
      } else if (c < 94) {
        block(c < 88);
      } else {
        nested();
      }
    }
  }

  void nested() {
    const std::vector<int> expected = expected_now();
    const std::size_t from = visits_.size();
    ++depth_;
    r_.distribute(2);
    --depth_;
    std::vector<int> got;
    for (std::size_t i = from; i < visits_.size(); ++i) {
      if (visits_[i].depth == 2) {
        got.push_back(visits_[i].probe);
      }
    }
    if (got != expected) {
      wrong_ << "a nested routing visited " << join(got) << "instead of " << join(expected) << "; ";
    }
  }

  // Routes one element, maybe with a destination that changes the router
  // on the way: up to it, the routing visits what was there at its start;
  // after it, what is still there and not blocked now, of that.
  void route() {
    const std::vector<int> order = in_order();
    std::vector<bool> blocked_at_start;
    blocked_at_start.reserve(order.size());
    for (const int p : order) {
      blocked_at_start.push_back(model_[p].blocked);
    }
    const int default_at_start = default_;
    trigger_ = 0;
    if (!order.empty() && below(2) == 0) {
      const int p = order[below(static_cast<unsigned int>(order.size()))];
      trigger_ = model_[p].blocked ? 0 : p;
    }
    const int trigger = trigger_;
    visits_.clear();
    depth_ = 1;
    r_.distribute(1);
    depth_ = 0;
    std::vector<int> expected;
    bool after = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const int p = order[i];
      if (after ? model_[p].present && !model_[p].blocked : !blocked_at_start[i]) {
        expected.push_back(p);
      }
      after = after || p == trigger;
    }
    if (default_at_start != 0 && default_ == default_at_start) {
      expected.push_back(-default_at_start);
    }
    std::vector<int> got;
    for (const visit& v : visits_) {
      if (v.depth == 1) {
        got.push_back(v.probe);
      }
    }
    if (got != expected) {
      wrong_ << "a routing visited " << join(got) << "instead of " << join(expected) << "; ";
    }
  }

  static std::string join(const std::vector<int>& ps) {
    std::ostringstream out;
    for (const int p : ps) {
      out << p << ' ';
    }
    return out.str();
  }

  Source& source_;
  std::size_t largest_;
  std::map<int, entry> model_;
  std::map<int, int> destroyed_;
  std::vector<visit> visits_;
  std::ostringstream wrong_;
  std::uint64_t next_order_ = 0;
  int next_probe_ = 1;
  int default_ = 0;  // 0: none
  int trigger_ = 0;  // the destination that acts in this routing, 0 for none
  int depth_ = 0;
  int adding_ = 0;
  int removing_ = 0;  // whose removal is under way
  int inside_ = 0;
  bool dying_ = false;
  // Last: destroyed first, while the model it reports to is whole.
  lumo::concurrent_router<int> r_;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_CONCURRENT_MODEL_HPP
