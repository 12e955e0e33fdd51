// concurrent_router's tree on its own, driven as the router drives it: adds
// insert, removals mark their entry dead and copy the leaf without its dead
// entries once it is crowded with them. After each change the test walks
// the tree: the live entries in key order with their own targets, every
// leaf's count of dead entries exact, every node but the root between
// `fewest` and `most` entries, inner keys the first keys of their children,
// and each dead entry handed back (left out) once, never a live one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumo/detail/destination_tree.hpp"

namespace {

struct target {
  int tag;
};

struct owner {
  lumo::detail::tree_key key;
  bool removed;
  int tag;
  bool left_out;
};

using tree = lumo::detail::destination_tree<target, owner>;
using node = tree::node;

// A tree and what it holds, changed as concurrent_router changes its own.
class driven_tree {
 public:
  driven_tree() = default;
  driven_tree(const driven_tree&) = delete;
  driven_tree& operator=(const driven_tree&) = delete;
  ~driven_tree() { tree::free_all(root_); }

  void add(unsigned int priority) {
    const int tag = static_cast<int>(owners_.size());
    owners_.push_back(std::make_unique<owner>(owner{{priority, next_order_++}, false, tag, false}));
    targets_.push_back(std::make_unique<target>(target{tag}));
    tree::edit e(spares_, &dead_);
    root_ = tree::insert(root_, owners_.back().get(), targets_.back().get(), e);
    keep(e);
    owner* const o = owners_.back().get();
    live_.insert(
        std::upper_bound(live_.begin(), live_.end(), o,
                         [](const owner* a, const owner* b) { return lumo::detail::goes_before(a->key, b->key); }),
        o);
  }

  // Removes the live entry at `at` of the live entries in key order.
  void remove(std::size_t at) {
    owner* const o = live_[at];
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
    o->removed = true;
    tree::edit e(spares_, &dead_);
    if (tree::crowded(tree::mark_dead(root_, o, e))) {
      root_ = tree::erase(root_, o, e);
      keep(e);
    }
  }

  std::size_t size() const { return live_.size(); }

  // What is wrong with the tree, or "".
  std::string check() {
    std::string wrong;
    if (left_out_wrongly_) {
      wrong += "a live entry, or one already left out, was left out; ";
      left_out_wrongly_ = false;
    }
    std::vector<const owner*> seen;
    if (root_ != nullptr) {
      walk(root_, true, seen, wrong);
    }
    if (!std::equal(seen.begin(), seen.end(), live_.begin(), live_.end())) {
      wrong += "the live entries are not those added and not removed, in key order; ";
    }
    return wrong;
  }

 private:
  void keep(tree::edit& e) {
    e.each_left_out([this](owner* o) {
      if (!o->removed || o->left_out) {
        left_out_wrongly_ = true;
      }
      o->left_out = true;
    });
    node* replaced = e.keep(1);
    while (replaced != nullptr) {
      node* const next = replaced->next_retired;
      spares_.give(replaced);  // no routing reads it
      replaced = next;
    }
  }

  void walk(const node* n, bool is_root, std::vector<const owner*>& seen, std::string& wrong) {
    if (!is_root && (n->count < tree::fewest || n->count > tree::most)) {
      wrong += "a node below the root holds " + std::to_string(n->count) + " entries; ";
    }
    if (n->height == 0) {
      std::uint32_t dead = 0;
      for (std::uint32_t i = 0; i < n->count; ++i) {
        const owner* o = n->owners()[i];
        const target* t = n->targets()[i].load();
        if (o->left_out) {
          wrong += "an entry left out is still in the tree; ";
        }
        if (o->removed) {
          ++dead;
          if (t != &dead_) {
            wrong += "a dead entry does not call the stand-in; ";
          }
        } else {
          seen.push_back(o);
          if (t->tag != o->tag) {
            wrong += "a live entry calls another's target; ";
          }
        }
      }
      if (dead != n->dead) {
        wrong += "a leaf counts " + std::to_string(n->dead) + " dead entries of " + std::to_string(dead) + "; ";
      }
      return;
    }
    for (std::uint32_t i = 0; i < n->count; ++i) {
      const node* child = n->children()[i];
      const lumo::detail::tree_key k = child->first_key();
      if (child->height + 1 != n->height || k.priority != n->keys()[i].priority || k.order != n->keys()[i].order) {
        wrong += "an inner entry does not name its child's height and first key; ";
      }
      walk(child, false, seen, wrong);
    }
  }

  target dead_{-1};
  tree::spares spares_;
  node* root_ = nullptr;
  std::uint64_t next_order_ = 0;
  std::vector<std::unique_ptr<owner>> owners_;
  std::vector<std::unique_ptr<target>> targets_;
  std::vector<owner*> live_;  // in key order
  bool left_out_wrongly_ = false;
};

// Random runs of adds and removals, growing and then shrinking, so that
// leaves fill, split, lose entries to removals, are copied without them by
// adds and removals, and join their neighbours.
TEST(destination_tree, adds_and_removals_keep_every_invariant) {
  struct row {
    unsigned int priorities;
    std::size_t largest;
    unsigned int seed;
  };
  const row rows[] = {
      {1, 70, 1},      // one leaf, then two
      {3, 300, 2},     // a few priorities over a few leaves
      {8, 1500, 3},    // levels of inner nodes
      {1000, 600, 4},  // nearly every entry its own priority
  };
  for (const row& rw : rows) {
    SCOPED_TRACE(testing::Message() << rw.priorities << " priorities, up to " << rw.largest);
    std::mt19937 rng(rw.seed);
    driven_tree t;
    for (int step = 0; step < 20000; ++step) {
      // Grows for a while, then shrinks, then grows again.
      const bool growing = (step / 2500) % 2 == 0;
      if (t.size() == 0 || (t.size() < rw.largest && rng() % 100 < (growing ? 65u : 35u))) {
        t.add(static_cast<unsigned int>(rng() % rw.priorities));
      } else {
        t.remove(rng() % t.size());
      }
      const std::string wrong = t.check();
      ASSERT_EQ(wrong, "") << "after step " << step;
    }
  }
}

// Removals from the first of two leaves, each run just too short to crowd
// it, and after each an add that goes in there: each add copies the leaf
// without its dead entries, and must not leave it below `fewest` entries
// (32 less 7, 26 less 6, 21 less 5 and 17 less 4 would leave 14).
TEST(destination_tree, adds_that_leave_out_dead_entries_keep_leaves_at_least_fewest) {
  driven_tree t;
  for (int i = 0; i < 65; ++i) {
    t.add(1);  // two leaves of 32 and 33
  }
  for (const int run : {7, 6, 5, 4, 3, 2}) {
    SCOPED_TRACE(testing::Message() << "after removing " << run);
    for (int k = 0; k < run; ++k) {
      t.remove(0);  // from the front of the first leaf
    }
    t.add(2);  // goes first, into the first leaf
    ASSERT_EQ(t.check(), "");
  }
}

}  // namespace
