// Benchmarks of lumo's dispatch next to its alternatives, of building
// routers, of adding and removing destinations next to connecting and
// disconnecting signal slots, and of routing from several threads at once.
// Run through bench/run, which writes docs/benchmarks.md.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "workload.hpp"

namespace {

using lumo_bench::input_words;
using lumo_bench::visits_per_word;

// Routes the whole input once per iteration. The destinations are built
// outside the timed loop; the bins are emptied (keeping their capacity)
// between iterations.
template <class Impl, class Set>
void dispatch(benchmark::State& state) {
  const auto& words = input_words();
  Set set;
  Impl impl(set);
  for (auto _ : state) {
    set.reset();
    impl.route(words);
    benchmark::ClobberMemory();
  }
  if (set.total() != words.size()) {
    state.SkipWithError("the default did not receive every word");
  }
  state.counters["visits"] = benchmark::Counter(static_cast<double>(words.size() * visits_per_word),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

template <class Impl>
void register_dispatch() {
  benchmark::RegisterBenchmark((std::string("dispatch/counting/") + Impl::name).c_str(),
                               dispatch<Impl, lumo_bench::counting_set>);
  benchmark::RegisterBenchmark((std::string("dispatch/appending/") + Impl::name).c_str(),
                               dispatch<Impl, lumo_bench::appending_set>);
}

class stop_at final : public lumo::destination<int> {
 public:
  explicit stop_at(bool stops) : stops_(stops) {}
  bool distribute(const int& element) override {
    benchmark::DoNotOptimize(element);
    return stops_;
  }

 private:
  bool stops_;
};

// add_destination into a router that already holds N - 1 destinations, with
// rising priorities so that every new one sifts all the way up.
void add_destination(benchmark::State& state) {
  const auto n = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    lumo::router<int> r;
    for (unsigned int i = 0; i < n; ++i) {
      r.add_destination(stop_at(false), i);
    }
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = lumo::router<int>();
    state.ResumeTiming();
  }
  state.counters["adds"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// Building a router with N destinations and destroying it again.
void build_and_destroy(benchmark::State& state) {
  const auto n = static_cast<unsigned int>(state.range(0));
  for (auto _ : state) {
    lumo::router<int> r;
    for (unsigned int i = 0; i < n; ++i) {
      r.add_destination(stop_at(false), i % 4);
    }
    r.set_default(stop_at(true));
    benchmark::DoNotOptimize(r);
  }
  state.counters["destinations"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// One element through 32 destinations of equal priority, stopped by the one
// at position k.
void stopped_at(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  lumo::router<int> r;
  for (std::size_t i = 0; i < 32; ++i) {
    r.add_destination(stop_at(i == k), lumo::normal_priority);
  }
  r.set_default(stop_at(true));
  int element = 7;
  for (auto _ : state) {
    r.distribute(&element);
  }
  state.counters["visits"] =
      benchmark::Counter(static_cast<double>(k + 1), benchmark::Counter::kIsIterationInvariantRate);
}

// Adding one destination to a router of 28 and removing it again, next to
// connecting and disconnecting a slot in the signal libraries: add_remove
// removes the one just added (a scoped subscription), add_remove_oldest the
// one added longest ago (subscriptions that end in the order they started).
// Each adapter has `void fill()`, `token add()` and `void remove(token)`.
class counts_nothing {
 public:
  bool operator()(const int& element) const {
    benchmark::DoNotOptimize(element);
    return false;
  }
};

template <typename Router>
struct lumo_changes {
  Router r;
  void fill() {
    for (unsigned int i = 0; i < 28; ++i) {
      r.add_destination(counts_nothing(), i % 4);
    }
  }
  lumo::destination_id add() { return r.add_destination(counts_nothing(), lumo::normal_priority); }
  void remove(lumo::destination_id id) { r.remove_destination(id); }
};

#if LUMO_BENCH_HAVE_SIGNALS2
struct signals2_changes {
  boost::signals2::signal<bool(const int&), lumo_bench::stop_at_first_true, int, std::greater<int>> s;
  void fill() {
    for (int i = 0; i < 28; ++i) {
      s.connect(i % 4, counts_nothing());
    }
  }
  boost::signals2::connection add() { return s.connect(static_cast<int>(lumo::normal_priority), counts_nothing()); }
  static void remove(const boost::signals2::connection& c) { c.disconnect(); }
};
#endif

#if LUMO_BENCH_HAVE_SIGC
struct sigc_changes {
  ::sigc::signal<bool(const int&)>::accumulated<lumo_bench::stop_at_first_true> s;
  void fill() {
    for (int i = 0; i < 28; ++i) {
      s.connect(counts_nothing());
    }
  }
  ::sigc::connection add() { return s.connect(counts_nothing()); }
  static void remove(::sigc::connection c) { c.disconnect(); }
};
#endif

template <typename Changes>
void add_remove(benchmark::State& state) {
  Changes c;
  c.fill();
  for (auto _ : state) {
    auto token = c.add();
    c.remove(token);
    benchmark::ClobberMemory();
  }
}

template <typename Changes>
void add_remove_oldest(benchmark::State& state) {
  Changes c;
  std::deque<decltype(c.add())> tokens;
  for (int i = 0; i < 28; ++i) {
    tokens.push_back(c.add());
  }
  for (auto _ : state) {
    tokens.push_back(c.add());
    c.remove(tokens.front());
    tokens.pop_front();
    benchmark::ClobberMemory();
  }
}

// One element through each of N routers in turn, each holding two
// destinations that let it fall through and a default: what a thread pays to
// find its place in a router it did not route through last, next to the
// cache misses that any router costs when there are many of them.
template <typename Router>
void many_routers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<Router>> routers;
  routers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    routers.push_back(std::make_unique<Router>());
    routers.back()->add_destination(stop_at(false), lumo::high_priority);
    routers.back()->add_destination(stop_at(false), lumo::normal_priority);
    routers.back()->set_default(stop_at(true));
  }
  int element = 7;
  for (auto _ : state) {
    for (const auto& r : routers) {
      r->distribute(element);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(n));
}

// Adds a destination to a concurrent_router of 28 and removes it again, over
// and over, beside a thread that routes through the same router: short
// routings one after the other, one endless distribute(first, last), or one
// routing that stays inside a destination. `removed_alive` is the most
// removed destinations alive at once.
enum class beside { short_routings, endless_range, blocked_routing };

class counts_alive final : public lumo::destination<int> {
 public:
  explicit counts_alive(std::atomic<long>& alive) : alive_(&alive) { ++alive; }
  counts_alive(const counts_alive& o) : lumo::destination<int>(o), alive_(o.alive_) { ++*alive_; }
  counts_alive& operator=(const counts_alive&) = delete;
  ~counts_alive() override { --*alive_; }
  bool distribute(const int& element) override {
    benchmark::DoNotOptimize(element);
    return false;
  }

 private:
  std::atomic<long>* alive_;
};

// The same element, until `stop`.
class endless_elements {
 public:
  explicit endless_elements(const std::atomic<bool>& stop) : stop_(&stop) {}
  const int& operator*() const { return element_; }
  endless_elements& operator++() { return *this; }
  bool operator!=(const endless_elements&) const { return !stop_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* stop_;
  int element_ = 0;
};

template <beside Kind>
void add_remove_beside(benchmark::State& state) {
  std::atomic<long> alive{0};  // outlives the router, which may destroy the last ones
  lumo::concurrent_router<int> r;
  for (unsigned int i = 0; i < 28; ++i) {
    r.add_destination(counts_nothing(), i % 4);
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> routing{false};
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  r.add_destination(
      [&](const int&) {
        routing.store(true);
        if (Kind == beside::blocked_routing) {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return released; });
        }
      },
      lumo::urgent_priority);
  std::thread other([&] {
    if (Kind == beside::endless_range) {
      r.distribute(endless_elements(stop), endless_elements(stop));
    } else if (Kind == beside::blocked_routing) {
      r.distribute(0);
    } else {
      while (!stop.load(std::memory_order_relaxed)) {
        r.distribute(0);
      }
    }
  });
  while (!routing.load()) {
    std::this_thread::yield();
  }
  long most = 0;
  for (auto _ : state) {
    const lumo::destination_id id = r.add_destination(counts_alive(alive), lumo::normal_priority);
    r.remove_destination(id);
    most = std::max(most, alive.load(std::memory_order_relaxed));
  }
  stop.store(true);
  {
    const std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  other.join();
  state.counters["removed_alive"] = static_cast<double>(most);
  state.SetItemsProcessed(state.iterations());
}

// Adding a destination to a router of N, at a priority in the middle, and
// removing it again: what a change costs as routers grow.
template <typename Router>
void add_remove_at_size(benchmark::State& state) {
  const auto n = static_cast<unsigned int>(state.range(0));
  Router r;
  for (unsigned int i = 0; i < n; ++i) {
    r.add_destination(counts_nothing(), i % 8);
  }
  for (auto _ : state) {
    const lumo::destination_id id = r.add_destination(counts_nothing(), 4);
    r.remove_destination(id);
    benchmark::ClobberMemory();
  }
}

template <typename Changes>
void register_add_remove(const char* name) {
  benchmark::RegisterBenchmark((std::string("add_remove/") + name).c_str(), add_remove<Changes>);
  benchmark::RegisterBenchmark((std::string("add_remove_oldest/") + name).c_str(), add_remove_oldest<Changes>);
}

// ---- routing from several threads ---------------------------------------------
//
// Each thread routes the whole input per iteration through the workload's 28
// destinations and default. The destinations only read the word and write
// nothing, so that the routers' own costs, and any memory they share between
// threads, are what is measured. Rates are aggregates over all threads.

class read_length final : public lumo::destination<lumo_bench::word> {
 public:
  explicit read_length(std::size_t length) : length_(length) {}
  bool distribute(const lumo_bench::word& w) override {
    benchmark::DoNotOptimize(w.size() == length_);
    return false;
  }

 private:
  std::size_t length_;
};

class read_letter final : public lumo::destination<lumo_bench::word> {
 public:
  explicit read_letter(char letter) : letter_(letter) {}
  bool distribute(const lumo_bench::word& w) override {
    benchmark::DoNotOptimize(w[0] == letter_);
    return false;
  }

 private:
  char letter_;
};

class read_all final : public lumo::destination<lumo_bench::word> {
 public:
  bool distribute(const lumo_bench::word& w) override {
    benchmark::DoNotOptimize(w.size());
    return true;
  }
};

// The workload's destinations, without anything to count into.
struct reading_set {
  template <typename F>
  void each(F&& f) {
    f(read_length(1), lumo::urgent_priority);
    f(read_length(2), lumo::urgent_priority);
    for (std::size_t n = 0; n < 26; ++n) {
      f(read_letter(static_cast<char>('a' + n)), lumo::high_priority);
    }
  }
  static read_all fallback() { return read_all(); }
};

template <typename Router>
void fill(Router& r) {
  reading_set().each([&r](const auto& d, unsigned int priority) { r.add_destination(d, priority); });
  r.set_default(reading_set::fallback());
}

void count_words(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(input_words().size()));
}

// Each thread routes through a router of its own: the limit for the machine.
void threads_private_router(benchmark::State& state) {
  const auto& words = input_words();
  lumo::router<lumo_bench::word> r;
  fill(r);
  for (auto _ : state) {
    for (auto it = words.begin(); it != words.end(); ++it) {
      r.distribute(it);
    }
  }
  count_words(state);
}

// Shared objects of a multi-threaded benchmark: made before the threads start
// and destroyed after they end.
template <typename Shared>
Shared& shared_instance() {
  static Shared shared;
  return shared;
}

struct shared_concurrent {
  lumo::concurrent_router<lumo_bench::word> r;
  shared_concurrent() { fill(r); }
};

// Every thread routes through one concurrent_router.
void threads_concurrent_router(benchmark::State& state) {
  const auto& words = input_words();
  auto& r = shared_instance<shared_concurrent>().r;
  for (auto _ : state) {
    for (auto it = words.begin(); it != words.end(); ++it) {
      r.distribute(it);
    }
  }
  count_words(state);
}

// Adds a destination and removes it again, every 100 microseconds, on a
// thread of its own, for as long as it lives; or, when `change` is false,
// only wakes up as often, to show what the wake-ups alone cost the routing
// threads when they already use every core.
class changer {
 public:
  changer(lumo::concurrent_router<lumo_bench::word>& r, bool change)
      : thread_([this, &r, change] {
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load(std::memory_order_relaxed)) {
            if (change) {
              const lumo::destination_id id = r.add_destination(read_letter('z'), lumo::normal_priority);
              r.remove_destination(id);
            }
            ++changes_;
            next += std::chrono::microseconds(100);
            std::this_thread::sleep_until(next);
          }
        }) {}
  changer(const changer&) = delete;
  changer& operator=(const changer&) = delete;
  ~changer() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  long changes() const { return changes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::thread thread_;
};

// As above, while a third thread adds and removes a destination every 100
// microseconds (or only wakes up as often). The first routing thread runs
// the changer.
template <bool Change>
void threads_concurrent_router_changing(benchmark::State& state) {
  std::unique_ptr<changer> changes;
  if (state.thread_index() == 0) {
    changes = std::make_unique<changer>(shared_instance<shared_concurrent>().r, Change);
  }
  const auto start = std::chrono::steady_clock::now();
  threads_concurrent_router(state);
  if (changes) {
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    const long made = changes->changes();
    changes.reset();
    // How often the router actually changed: sleeps overshoot.
    state.counters["us_per_change"] = made > 0 ? elapsed.count() / static_cast<double>(made) : 0.0;
  }
}

// Private routers while a further thread only wakes up every 100
// microseconds: the limit for the changing run under the same wake-ups.
void threads_private_router_waking(benchmark::State& state) {
  std::unique_ptr<changer> wakes;
  if (state.thread_index() == 0) {
    wakes = std::make_unique<changer>(shared_instance<shared_concurrent>().r, false);
  }
  threads_private_router(state);
}

// A plain router behind a reader-writer lock, taken shared for each element.
struct shared_locked {
  std::shared_mutex lock;
  lumo::router<lumo_bench::word> r;
  shared_locked() { fill(r); }
};

void threads_shared_mutex_router(benchmark::State& state) {
  const auto& words = input_words();
  auto& shared = shared_instance<shared_locked>();
  for (auto _ : state) {
    for (auto it = words.begin(); it != words.end(); ++it) {
      const std::shared_lock<std::shared_mutex> lock(shared.lock);
      shared.r.distribute(it);
    }
  }
  count_words(state);
}

#if LUMO_BENCH_HAVE_SIGNALS2
// One signal, thread-safe by default, that every thread emits.
struct shared_signal {
  boost::signals2::signal<bool(const lumo_bench::word&), lumo_bench::stop_at_first_true, int, std::greater<int>> s;
  shared_signal() {
    reading_set().each([this](const auto& d, unsigned int priority) {
      s.connect(static_cast<int>(priority), lumo_bench::calling(d));
    });
    s.connect(lumo_bench::calling(reading_set::fallback()), boost::signals2::at_back);
  }
};

void threads_signals2(benchmark::State& state) {
  const auto& words = input_words();
  auto& shared = shared_instance<shared_signal>();
  for (auto _ : state) {
    for (const auto& w : words) {
      shared.s(w);
    }
  }
  count_words(state);
}
#endif

void register_threads(const char* name, void (*run)(benchmark::State&)) {
  benchmark::RegisterBenchmark((std::string("threads/") + name).c_str(), run)
      ->Threads(1)
      ->Threads(2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(add_destination)->RangeMultiplier(4)->Range(4, 4096);
BENCHMARK(build_and_destroy)->RangeMultiplier(4)->Range(4, 4096);
BENCHMARK(stopped_at)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(31);
BENCHMARK(many_routers<lumo::ordered_router<int>>)->Name("many_routers/lumo_ordered")->Arg(10000);
BENCHMARK(many_routers<lumo::concurrent_router<int>>)->Name("many_routers/lumo_concurrent")->Arg(10000);
BENCHMARK(add_remove_at_size<lumo::ordered_router<int>>)
    ->Name("add_remove_at_size/lumo_ordered")
    ->RangeMultiplier(16)
    ->Range(64, 16384);
BENCHMARK(add_remove_at_size<lumo::concurrent_router<int>>)
    ->Name("add_remove_at_size/lumo_concurrent")
    ->RangeMultiplier(16)
    ->Range(64, 16384);
BENCHMARK(add_remove_beside<beside::short_routings>)
    ->Name("add_remove_beside/short_routings")
    ->Iterations(20000)
    ->UseRealTime();
BENCHMARK(add_remove_beside<beside::endless_range>)
    ->Name("add_remove_beside/endless_range")
    ->Iterations(20000)
    ->UseRealTime();
BENCHMARK(add_remove_beside<beside::blocked_routing>)
    ->Name("add_remove_beside/blocked_routing")
    ->Iterations(20000)
    ->UseRealTime();

int main(int argc, char** argv) {
  register_dispatch<lumo_bench::lumo_router>();
  register_dispatch<lumo_bench::lumo_ordered>();
  register_dispatch<lumo_bench::lumo_lambdas>();
  register_dispatch<lumo_bench::virtual_loop>();
  register_dispatch<lumo_bench::std_function>();
  register_add_remove<lumo_changes<lumo::router<int>>>("lumo");
  register_add_remove<lumo_changes<lumo::ordered_router<int>>>("lumo_ordered");
  register_dispatch<lumo_bench::lumo_concurrent>();
  register_add_remove<lumo_changes<lumo::concurrent_router<int>>>("lumo_concurrent");
  register_threads("private_router", threads_private_router);
  register_threads("concurrent_router", threads_concurrent_router);
  register_threads("concurrent_router_changing", threads_concurrent_router_changing<true>);
  register_threads("concurrent_router_waking", threads_concurrent_router_changing<false>);
  register_threads("private_router_waking", threads_private_router_waking);
  register_threads("shared_mutex_router", threads_shared_mutex_router);
#if LUMO_BENCH_HAVE_SIGNALS2
  register_dispatch<lumo_bench::signals2>();
  register_add_remove<signals2_changes>("signals2");
  register_threads("signals2", threads_signals2);
#else
  std::fprintf(stderr, "signals2 skipped: libboost-dev was not found when lumo_bench was configured\n");
#endif
#if LUMO_BENCH_HAVE_SIGC
  register_dispatch<lumo_bench::sigc>();
  register_add_remove<sigc_changes>("sigc");
#else
  std::fprintf(stderr, "sigc skipped: libsigc++-3.0-dev was not found when lumo_bench was configured\n");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
