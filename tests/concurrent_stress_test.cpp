// Several threads route through one concurrent_router while others add, remove, block, unblock, replace the default
// and clear, and some destinations change the router from inside. One routing thread routes long ranges, each element
// a routing of its own; another stalls inside a destination now and then. Some destinations are one-shots that remove
// themselves by their own id whenever they are called, often from several threads at once. Every operation is stamped
// on one logical clock; afterwards each routed element is checked against the rules: it reached, in priority order,
// every destination present and unblocked for the whole of its routing, and none removed or blocked for good before it
// started; after a destination removed or blocked something from inside, the rest of that element did not reach it.
// Each destination must be removed at most once, one-shots must have been given their own ids, destruction counts must
// be exact and no destination may be destroyed while being called. A second test adds only one-shots, in batches,
// while three threads route until each has removed itself, and checks the same. Bounded by operation counts; the seed
// comes from LUMO_STRESS_SEED or is drawn, and a failure prints it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumo/concurrent_router.hpp"

namespace {

constexpr std::uint64_t never = UINT64_MAX;
constexpr int max_destinations = 4096;

std::atomic<std::uint64_t> clock_now{0};
std::uint64_t tick() { return clock_now.fetch_add(1, std::memory_order_acq_rel) + 1; }

void lower(std::atomic<std::uint64_t>& to, std::uint64_t value) {
  std::uint64_t seen = to.load(std::memory_order_relaxed);
  while (value < seen && !to.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// What the test knows of one destination, by its index.
// Written by the thread that adds or removes, read by routing threads that
// act from inside, so every field is atomic.
struct record {
  std::atomic<unsigned int> priority{0};
  std::atomic<bool> is_default{false};
  std::atomic<std::uint64_t> add_start{never};
  std::atomic<std::uint64_t> add_return{never};
  std::atomic<std::uint64_t> remove_start{never};  // earliest start of a removal that may take it
  std::atomic<std::uint64_t> removed_by{never};    // earliest return of a removal certain to have taken it
  std::atomic<lumo::destination_id> id{lumo::destination_id()};
  std::atomic<int> removals{0};                                    // removals that returned true
  std::atomic<lumo::destination_id> self{lumo::destination_id()};  // a one-shot's id, as first given to it
};

// A block or unblock that found its destination.
struct block_event {
  bool blocks;
  std::uint64_t start, end;
};

struct shared_state {
  std::vector<record> records = std::vector<record>(max_destinations);
  std::mutex events_lock;
  std::vector<std::vector<block_event>> block_events =
      std::vector<std::vector<block_event>>(max_destinations);  // by index, under events_lock
  std::atomic<int> next{0};
  std::atomic<int> live{0};
  std::atomic<int> destroyed_while_called{0};
  std::atomic<int> given_another_id{0};  // one-shot calls given an id other than the first one
  lumo::concurrent_router<int>* router = nullptr;
};

// What add_one adds: a destination that only logs, one that also changes
// the router from inside, or a one-shot.
enum class kind { plain, acting, one_shot };

// One routing as seen by its thread: its stamps and what it visited; a
// negative entry -1 - k marks that a destination removed k from inside,
// blocked_here - k that it blocked k, and `nested` brackets a nested routing.
constexpr int nested_begin = INT32_MIN;
constexpr int nested_end = INT32_MIN + 1;
constexpr int blocked_here = -2 * max_destinations;
struct routing_log {
  std::uint64_t start = 0, end = 0;
  std::vector<int> visits;
};
thread_local std::vector<int> current_visits;
thread_local std::mt19937 thread_rng;

int add_one(shared_state& s, unsigned int priority, kind k, bool as_default);
bool block_one(shared_state& s, int index, bool blocks);

// The element that makes the stalling destination sleep.
constexpr int stall = 2;

// Sleeps a little when offered `stall`, so that the routing stays inside
// while the router changes around it. Counted among the live destinations.
class stalling_destination final : public lumo::destination<int> {
 public:
  explicit stalling_destination(std::atomic<int>& live) : live_(&live) { ++live; }
  stalling_destination(const stalling_destination& o) : lumo::destination<int>(o), live_(o.live_) { ++*live_; }
  stalling_destination& operator=(const stalling_destination&) = delete;
  ~stalling_destination() override { --*live_; }
  bool distribute(const int& element) override {
    if (element == stall) {
      std::this_thread::sleep_for(std::chrono::microseconds(500 + thread_rng() % 1500));
    }
    return false;
  }

 private:
  std::atomic<int>* live_;
};

// Iterates a range of elements 0 through distribute(first, last), logging
// each element's routing: dereferencing an element stamps the start of its
// routing, and the end of the one before, which has ended by then.
class stamping_iterator {
 public:
  stamping_iterator(std::vector<routing_log>& logs, int at) : logs_(&logs), at_(at) {}
  const int& operator*() {
    finish();
    logs_->emplace_back();
    current_visits.clear();
    logs_->back().start = tick();
    return element_;
  }
  stamping_iterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator!=(const stamping_iterator& o) const { return at_ != o.at_; }
  // Ends the log of the element last routed, if it is open.
  void finish() const {
    if (!logs_->empty() && logs_->back().end == 0) {
      logs_->back().end = tick();
      logs_->back().visits = current_visits;
    }
  }

 private:
  std::vector<routing_log>* logs_;
  int at_;
  int element_ = 0;
};

class stress_destination final : public lumo::destination<int> {
 public:
  stress_destination(shared_state& s, int index, bool acts) : s_(&s), index_(index), acts_(acts) { ++s.live; }
  stress_destination(stress_destination&& o) noexcept : s_(o.s_), index_(o.index_), acts_(o.acts_) { ++s_->live; }
  stress_destination(const stress_destination&) = delete;
  stress_destination& operator=(const stress_destination&) = delete;
  stress_destination& operator=(stress_destination&&) = delete;
  ~stress_destination() override {
    if (calls_.load() != 0) {
      ++s_->destroyed_while_called;
    }
    --s_->live;
  }

  bool distribute(const int& depth) override {
    ++calls_;
    current_visits.push_back(index_);
    if (acts_ && depth == 0) {
      act();
    }
    --calls_;
    return false;
  }

 private:
  void act() {
    std::mt19937& rng = thread_rng;
    lumo::concurrent_router<int>& r = *s_->router;
    switch (rng() % 5) {
      case 0:
      case 1: {  // remove itself or another destination
        const int count = s_->next.load();
        const int target = rng() % 2 == 0 ? index_ : static_cast<int>(rng() % static_cast<unsigned>(count));
        record& t = s_->records[static_cast<std::size_t>(target)];
        if (t.is_default || t.add_return == never) {
          break;
        }
        lower(t.remove_start, tick());
        if (r.remove_destination(t.id)) {
          lower(t.removed_by, tick());
          ++t.removals;
          current_visits.push_back(-1 - target);
        }
        break;
      }
      case 2:
        add_one(*s_, static_cast<unsigned int>(rng() % 4), rng() % 2 == 0 ? kind::plain : kind::one_shot, false);
        break;
      case 3: {  // block another
        const int target = static_cast<int>(rng() % static_cast<unsigned>(s_->next.load()));
        if (target < max_destinations && block_one(*s_, target, true)) {
          current_visits.push_back(blocked_here - target);
        }
        break;
      }
      default:
        current_visits.push_back(nested_begin);
        r.distribute(1);
        current_visits.push_back(nested_end);
        break;
    }
  }

  shared_state* s_;
  int index_;
  bool acts_;
  std::atomic<int> calls_{0};  // calls under way, on any thread
};

// Removes itself by the id it is given whenever it is called; of the calls
// that overlap on several threads, one removal returns true. Counted among
// the live destinations.
class one_shot {
 public:
  one_shot(shared_state& s, int index) : s_(&s), index_(index) { ++s.live; }
  one_shot(one_shot&& o) noexcept : s_(o.s_), index_(o.index_) { ++s_->live; }
  one_shot(const one_shot&) = delete;
  one_shot& operator=(const one_shot&) = delete;
  one_shot& operator=(one_shot&&) = delete;
  ~one_shot() {
    if (calls_.load() != 0) {
      ++s_->destroyed_while_called;
    }
    --s_->live;
  }

  void operator()(lumo::destination_id self, const int&) {
    ++calls_;
    current_visits.push_back(index_);
    record& rec = s_->records[static_cast<std::size_t>(index_)];
    lumo::destination_id first;
    if (!rec.self.compare_exchange_strong(first, self) && first != self) {
      ++s_->given_another_id;
    }
    lower(rec.remove_start, tick());
    if (s_->router->remove_destination(self)) {
      lower(rec.removed_by, tick());
      ++rec.removals;
      current_visits.push_back(-1 - index_);
    }
    --calls_;
  }

 private:
  shared_state* s_;
  int index_;
  std::atomic<int> calls_{0};  // calls under way, on any thread
};

// Adds a destination (or sets the default) with stamps; returns its index,
// or -1 when the test has used up its records.
int add_one(shared_state& s, unsigned int priority, kind k, bool as_default) {
  const int index = s.next.fetch_add(1);
  if (index >= max_destinations) {
    return -1;
  }
  record& rec = s.records[static_cast<std::size_t>(index)];
  rec.priority = priority;
  rec.is_default = as_default;
  rec.add_start = tick();
  if (as_default) {
    s.router->set_default(stress_destination(s, index, k == kind::acting));
  } else if (k == kind::one_shot) {
    rec.id.store(s.router->add_destination(one_shot(s, index), priority));
  } else {
    rec.id.store(s.router->add_destination(stress_destination(s, index, k == kind::acting), priority));
  }
  rec.add_return = tick();
  return index;
}

// Blocks or unblocks destination `index` with stamps, and records the call
// if it found the destination; returns whether it did.
bool block_one(shared_state& s, int index, bool blocks) {
  const lumo::destination_id id = s.records[static_cast<std::size_t>(index)].id.load();
  if (!id) {
    return false;
  }
  const std::uint64_t start = tick();
  const bool found = blocks ? s.router->block(id) : s.router->unblock(id);
  const std::uint64_t end = tick();
  if (found) {
    const std::lock_guard<std::mutex> lock(s.events_lock);
    s.block_events[static_cast<std::size_t>(index)].push_back({blocks, start, end});
  }
  return found;
}

// The blocks and unblocks that found one destination, indexed for what the
// checks ask of them.
class block_history {
 public:
  explicit block_history(const std::vector<block_event>& events) {
    std::vector<block_event> blocks;
    std::vector<block_event> unblocks;
    for (const block_event& e : events) {
      (e.blocks ? blocks : unblocks).push_back(e);
    }
    by_end(blocks, block_ends_, block_latest_start_);
    by_start(blocks, block_starts_, block_latest_end_, nullptr);
    by_start(unblocks, unblock_starts_, unblock_latest_end_, &unblock_earliest_end_after_);
  }

  // Whether it was blocked for certain from before `start` to after `end`:
  // some block returned before `start`, and no unblock may have come between
  // it and `end`. The block that began last is the one to ask about.
  bool blocked_throughout(std::uint64_t start, std::uint64_t end) const {
    const std::size_t ended = before(block_ends_, start);
    if (ended == 0) {
      return false;
    }
    const std::size_t begun = before(unblock_starts_, end);
    return begun == 0 || unblock_latest_end_[begun - 1] < block_latest_start_[ended - 1];
  }

  // Whether it may have been blocked at some moment in [start, end]: some
  // block began before `end` and no unblock certainly followed it before
  // `start`. The block that returned last is the one to ask about.
  bool maybe_blocked_during(std::uint64_t start, std::uint64_t end) const {
    const std::size_t begun = before(block_starts_, end);
    if (begun == 0) {
      return false;
    }
    const std::size_t after = before(unblock_starts_, block_latest_end_[begun - 1] + 1);
    return after == unblock_starts_.size() || unblock_earliest_end_after_[after] >= start;
  }

  // Whether an unblock may have overlapped [start, end].
  bool maybe_unblocked_during(std::uint64_t start, std::uint64_t end) const {
    const std::size_t begun = before(unblock_starts_, end);
    return begun != 0 && unblock_latest_end_[begun - 1] > start;
  }

 private:
  // How many of the sorted `stamps` are below `stamp`.
  static std::size_t before(const std::vector<std::uint64_t>& stamps, std::uint64_t stamp) {
    return static_cast<std::size_t>(std::lower_bound(stamps.begin(), stamps.end(), stamp) - stamps.begin());
  }
  static void by_end(std::vector<block_event> events, std::vector<std::uint64_t>& ends,
                     std::vector<std::uint64_t>& latest_start) {
    std::sort(events.begin(), events.end(), [](const block_event& a, const block_event& b) { return a.end < b.end; });
    for (const block_event& e : events) {
      ends.push_back(e.end);
      latest_start.push_back(latest_start.empty() ? e.start : std::max(latest_start.back(), e.start));
    }
  }
  static void by_start(std::vector<block_event> events, std::vector<std::uint64_t>& starts,
                       std::vector<std::uint64_t>& latest_end, std::vector<std::uint64_t>* earliest_end_after) {
    std::sort(events.begin(), events.end(),
              [](const block_event& a, const block_event& b) { return a.start < b.start; });
    for (const block_event& e : events) {
      starts.push_back(e.start);
      latest_end.push_back(latest_end.empty() ? e.end : std::max(latest_end.back(), e.end));
    }
    if (earliest_end_after != nullptr) {
      earliest_end_after->resize(events.size());
      for (std::size_t i = events.size(); i-- > 0;) {
        (*earliest_end_after)[i] =
            i + 1 == events.size() ? events[i].end : std::min(events[i].end, (*earliest_end_after)[i + 1]);
      }
    }
  }

  std::vector<std::uint64_t> block_ends_, block_latest_start_;      // blocks by end
  std::vector<std::uint64_t> block_starts_, block_latest_end_;      // blocks by start
  std::vector<std::uint64_t> unblock_starts_, unblock_latest_end_;  // unblocks by start
  std::vector<std::uint64_t> unblock_earliest_end_after_;           // from each unblock by start on
};

std::string check(const shared_state& s, const std::vector<block_history>& history, const routing_log& log) {
  // Split off nested routings; only the outer list is checked for order.
  std::vector<int> outer;
  std::vector<int> removed_here;
  std::vector<int> blocked_by_this;
  int depth = 0;
  for (const int v : log.visits) {
    if (v == nested_begin) {
      ++depth;
    } else if (v == nested_end) {
      --depth;
    } else if (v <= blocked_here) {
      blocked_by_this.push_back(blocked_here - v);
    } else if (v < 0) {
      removed_here.push_back(-1 - v);
    } else {
      if (std::find(removed_here.begin(), removed_here.end(), v) != removed_here.end()) {
        return "reached " + std::to_string(v) + " after this thread removed it";
      }
      if (std::find(blocked_by_this.begin(), blocked_by_this.end(), v) != blocked_by_this.end() &&
          !history[static_cast<std::size_t>(v)].maybe_unblocked_during(log.start, log.end)) {
        return "reached " + std::to_string(v) + " after this thread blocked it";
      }
      if (depth == 0) {
        outer.push_back(v);
      }
    }
  }
  const int count = std::min(s.next.load(), max_destinations);
  std::vector<bool> visited_at(static_cast<std::size_t>(count));
  for (const int v : outer) {
    if (v < count) {
      visited_at[static_cast<std::size_t>(v)] = true;
    }
  }
  for (int k = 0; k < count; ++k) {
    const record& rec = s.records[static_cast<std::size_t>(k)];
    const bool visited = visited_at[static_cast<std::size_t>(k)];
    const bool present_throughout = rec.add_return < log.start && rec.remove_start.load() > log.end;
    const bool gone_before = rec.removed_by.load() < log.start || rec.add_start > log.end;
    if (present_throughout && !visited &&
        !history[static_cast<std::size_t>(k)].maybe_blocked_during(log.start, log.end)) {
      return "missed " + std::to_string(k) + ", present and unblocked for the whole routing";
    }
    if (gone_before && visited) {
      return "reached " + std::to_string(k) + ", removed before the routing started";
    }
    if (visited && history[static_cast<std::size_t>(k)].blocked_throughout(log.start, log.end)) {
      return "reached " + std::to_string(k) + ", blocked before the routing started and until it ended";
    }
  }
  for (std::size_t i = 0; i + 1 < outer.size(); ++i) {
    const record& a = s.records[static_cast<std::size_t>(outer[i])];
    const record& b = s.records[static_cast<std::size_t>(outer[i + 1])];
    if (a.is_default) {
      return "reached the default " + std::to_string(outer[i]) + " before another destination";
    }
    if (!b.is_default && (a.priority < b.priority || (a.priority == b.priority && b.add_return < a.add_start))) {
      return "out of order: " + std::to_string(outer[i]) + " before " + std::to_string(outer[i + 1]);
    }
  }
  return "";
}

// Routes `element` through `r`, stamping the routing and logging what it
// reached.
routing_log route_logged(lumo::concurrent_router<int>& r, int element) {
  routing_log log;
  current_visits.clear();
  log.start = tick();
  r.distribute(element);
  log.end = tick();
  log.visits = current_visits;
  return log;
}

unsigned int seed_from_environment() {
  if (const char* text = std::getenv("LUMO_STRESS_SEED")) {
    return static_cast<unsigned int>(std::stoul(text));
  }
  return std::random_device()();
}

TEST(concurrent_router_stress, every_routing_follows_the_rules_and_every_destination_goes_once) {
  const unsigned int seed = seed_from_environment();
  SCOPED_TRACE("repeat with LUMO_STRESS_SEED=" + std::to_string(seed));
  std::printf("LUMO_STRESS_SEED=%u\n", seed);
  constexpr int routings_per_thread = 4000;
  constexpr int changes = 1500;
  auto s = std::make_unique<shared_state>();
  constexpr int ranges = 40;
  constexpr int range_length = 100;
  constexpr int stalled_routings = 400;
  // Routing threads of one element at a time that are done, so that blocking
  // goes on while they route.
  std::atomic<int> single_routers_done{0};
  // Two threads route one element at a time, one routes ranges, one stalls.
  std::vector<std::vector<routing_log>> logs(4);
  {
    lumo::concurrent_router<int> r;
    s->router = &r;
    for (int i = 0; i < 8; ++i) {
      add_one(*s, static_cast<unsigned int>(i % 4), i % 3 == 0 ? kind::acting : kind::plain, false);
    }
    r.add_destination(stalling_destination(s->live), 4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      thread_rng.seed(seed + 2);
      for (int i = 0; i < ranges; ++i) {
        stamping_iterator first(logs[2], 0);
        r.distribute(first, stamping_iterator(logs[2], range_length));
        first.finish();
      }
    });
    threads.emplace_back([&] {
      thread_rng.seed(seed + 3);
      for (int i = 0; i < stalled_routings; ++i) {
        logs[3].push_back(route_logged(r, thread_rng() % 4 == 0 ? stall : 0));
      }
    });
    for (std::size_t t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        thread_rng.seed(seed + static_cast<unsigned int>(t));
        for (int i = 0; i < routings_per_thread; ++i) {
          logs[t].push_back(route_logged(r, 0));
        }
        ++single_routers_done;
      });
    }
    threads.emplace_back([&] {  // adds and removes
      std::mt19937 rng(seed + 100);
      thread_rng.seed(seed + 101);
      std::vector<int> mine;
      for (int i = 0; i < changes; ++i) {
        if (mine.size() < 6 || rng() % 2 == 0) {
          const unsigned int what = rng() % 4;
          const kind k = what == 0 ? kind::acting : what == 1 ? kind::one_shot : kind::plain;
          const int index = add_one(*s, static_cast<unsigned int>(rng() % 4), k, false);
          if (index >= 0) {
            mine.push_back(index);
          }
        } else {
          const std::size_t at = rng() % mine.size();
          record& rec = s->records[static_cast<std::size_t>(mine[at])];
          lower(rec.remove_start, tick());
          if (r.remove_destination(rec.id)) {
            lower(rec.removed_by, tick());
            ++rec.removals;
          }
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    });
    threads.emplace_back([&] {  // blocks and unblocks
      std::mt19937 rng(seed + 300);
      for (int i = 0; i < 20 * changes && (i < changes || single_routers_done.load() < 2); ++i) {
        // Most destinations are gone by now: look for one that is not.
        const int count = std::min(s->next.load(), max_destinations);
        int k = 0;
        for (int tries = 0; tries < 8; ++tries) {
          k = static_cast<int>(rng() % static_cast<unsigned>(count));
          if (s->records[static_cast<std::size_t>(k)].removed_by.load() == never) {
            break;
          }
        }
        const bool blocks = rng() % 2 == 0;
        if (block_one(*s, k, blocks) && blocks) {
          // Only this thread unblocks.
          const lumo::destination_id id = s->records[static_cast<std::size_t>(k)].id.load();
          EXPECT_TRUE(r.blocked(id) || !r.contains(id));
        }
      }
    });
    threads.emplace_back([&] {  // replaces and removes the default, and clears now and then
      std::mt19937 rng(seed + 200);
      thread_rng.seed(seed + 201);
      int current = -1;
      for (int i = 0; i < changes / 4; ++i) {
        const std::uint64_t start = tick();
        const unsigned int what = rng() % 8;
        if (what == 0) {
          // Every destination whose adding began before this returned may
          // go; those added before it started go for certain.
          r.clear();
          const std::uint64_t end = tick();
          const int count = std::min(s->next.load(), max_destinations);
          for (int k = 0; k < count; ++k) {
            record& rec = s->records[static_cast<std::size_t>(k)];
            if (rec.add_start.load() < end) {
              lower(rec.remove_start, start);
            }
            if (rec.add_return.load() < start) {
              lower(rec.removed_by, end);
            }
          }
          current = -1;
          continue;
        }
        if (current >= 0) {
          lower(s->records[static_cast<std::size_t>(current)].remove_start, start);
        }
        if (what < 3) {
          r.remove_default();
        } else {
          const int fresh = add_one(*s, 0, rng() % 3 == 0 ? kind::acting : kind::plain, true);
          if (fresh < 0) {
            continue;
          }
          if (current >= 0) {
            lower(s->records[static_cast<std::size_t>(current)].removed_by,
                  s->records[static_cast<std::size_t>(fresh)].add_return);
          }
          current = fresh;
          continue;
        }
        if (current >= 0) {
          lower(s->records[static_cast<std::size_t>(current)].removed_by, tick());
        }
        current = -1;
      }
    });
    for (std::thread& t : threads) {
      t.join();
    }
    // Nothing is routing: the next change leaves no removed destination alive.
    r.add_destination(stress_destination(*s, max_destinations - 1, false), 0);
    EXPECT_EQ(s->live.load(), static_cast<int>(r.size()) + (r.has_default() ? 1 : 0));
  }
  EXPECT_EQ(s->live.load(), 0) << "destinations left alive after the router was destroyed";
  EXPECT_EQ(s->destroyed_while_called.load(), 0);
  EXPECT_EQ(s->given_another_id.load(), 0);
  for (int k = 0; k < std::min(s->next.load(), max_destinations); ++k) {
    const record& rec = s->records[static_cast<std::size_t>(k)];
    EXPECT_LE(rec.removals.load(), 1) << "destination " << k << " removed more than once";
    if (const lumo::destination_id self = rec.self.load()) {
      EXPECT_EQ(self, rec.id.load()) << "one-shot " << k << " was not given its own id";
    }
  }
  std::vector<block_history> history;
  history.reserve(max_destinations);
  for (const std::vector<block_event>& events : s->block_events) {
    history.emplace_back(events);
  }
  std::size_t checked = 0;
  for (const auto& thread_logs : logs) {
    for (const routing_log& log : thread_logs) {
      const std::string problem = check(*s, history, log);
      ASSERT_EQ(problem, "") << "routing stamped " << log.start << " to " << log.end;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2 * routings_per_thread + ranges * range_length + stalled_routings);
}

// Only one-shots, added in batches while three threads route until every
// one has removed itself: each is called, often by several threads at once,
// and its own removal returns true exactly once, whichever thread calls it
// first. The routings follow the rules above.
TEST(concurrent_router_stress, one_shots_remove_themselves_by_their_own_ids_while_threads_route) {
  const unsigned int seed = seed_from_environment();
  SCOPED_TRACE("repeat with LUMO_STRESS_SEED=" + std::to_string(seed));
  std::printf("LUMO_STRESS_SEED=%u\n", seed);
  constexpr int batches = 150;
  constexpr int batch_size = 8;
  auto s = std::make_unique<shared_state>();
  std::vector<std::vector<routing_log>> logs(3);
  {
    lumo::concurrent_router<int> r;
    s->router = &r;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.reserve(logs.size());
    for (std::vector<routing_log>& thread_logs : logs) {
      threads.emplace_back([&r, &done, mine = &thread_logs] {
        while (!done.load()) {
          // Routings of an empty router would only make the logs long.
          if (r.empty()) {
            std::this_thread::yield();
          } else {
            mine->push_back(route_logged(r, 0));
          }
        }
      });
    }
    std::mt19937 rng(seed);
    for (int b = 0; b < batches; ++b) {
      for (int i = 0; i < batch_size; ++i) {
        add_one(*s, static_cast<unsigned int>(rng() % 4), kind::one_shot, false);
      }
      while (!r.empty()) {
        std::this_thread::yield();
      }
    }
    done = true;
    for (std::thread& t : threads) {
      t.join();
    }
  }
  EXPECT_EQ(s->live.load(), 0) << "destinations left alive after the router was destroyed";
  EXPECT_EQ(s->destroyed_while_called.load(), 0);
  EXPECT_EQ(s->given_another_id.load(), 0);
  ASSERT_EQ(s->next.load(), batches * batch_size);
  for (int k = 0; k < batches * batch_size; ++k) {
    const record& rec = s->records[static_cast<std::size_t>(k)];
    EXPECT_EQ(rec.removals.load(), 1) << "one-shot " << k;
    EXPECT_EQ(rec.self.load(), rec.id.load()) << "one-shot " << k << " was not given its own id";
  }
  // Nothing is blocked here.
  const std::vector<block_history> no_blocks(max_destinations, block_history({}));
  for (const auto& thread_logs : logs) {
    for (const routing_log& log : thread_logs) {
      const std::string problem = check(*s, no_blocks, log);
      ASSERT_EQ(problem, "") << "routing stamped " << log.start << " to " << log.end;
    }
  }
}

}  // namespace
