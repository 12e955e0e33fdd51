// How the routers' costs grow with their number of destinations, next to
// Boost.Signals2 and libsigc++ 3. Two modes:
//
//   lumo_sizes scale [--repetitions R] [--budget SECONDS] [--sizes N,N,...]
//                    [--random-size N] [--kinds NAME,...] [--out FILE]
//     For N from 1,000 to 1,000,000: adds N lambda destinations to a router,
//     routes elements through all of them, removes them in random order, and
//     counts the heap the N destinations take. Prints a table, and writes
//     every repetition as JSON for bench/report.py.
//
//   lumo_sizes [Google Benchmark flags]
//     Small routers: 2 to 64 destinations added to a new router and removed
//     oldest first, next to a vector of std::function filled and emptied from
//     the back; and the construction and destruction of empty routers.
//
// Run through bench/run, which writes docs/benchmarks.md and docs/scale.svg.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lumo/concurrent_router.hpp"
#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "workload.hpp"

// ---- heap counting -------------------------------------------------------------
//
// Every allocation of the program goes through the operator new and delete
// below. While `counting` is set they add up the chunks that the allocator
// hands out and takes back: malloc_usable_size of each block plus glibc's
// header of one pointer, which is what a block costs the heap. Counting is
// on only while the main thread adds destinations, and no other thread runs
// then, so plain integers do. Off, it costs a predictable branch.

namespace heap {

bool counting = false;
long long bytes = 0;
long long blocks = 0;

inline long long chunk(void* p) noexcept {
  const std::size_t size = malloc_usable_size(p) + sizeof(void*);
  return static_cast<long long>(size);
}

inline void allocated(void* p) noexcept {
  if (counting) {
    bytes += chunk(p);
    ++blocks;
  }
}

inline void freed(void* p) noexcept {
  if (counting && p != nullptr) {
    bytes -= chunk(p);
    --blocks;
  }
}

void start() noexcept {
  bytes = 0;
  blocks = 0;
  counting = true;
}

}  // namespace heap

void* operator new(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  heap::allocated(p);
  return p;
}

void* operator new(std::size_t size, std::align_val_t align) {
  const auto alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size != 0 ? size : 1) != 0) {
    throw std::bad_alloc();
  }
  heap::allocated(p);
  return p;
}

void operator delete(void* p) noexcept {
  heap::freed(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }

void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

// ---- the routers and signals measured --------------------------------------------
//
// Each kind has a `handle` that add() returns and remove() takes, route(),
// which offers one element to every destination (each lets it fall
// through), and size().

// What every destination is: a lambda that adds the element to a sum and
// lets it fall through.
auto summing(std::uint64_t* sum) {
  return [sum](const int& element) {
    *sum += static_cast<std::uint64_t>(element);
    return false;
  };
}

template <typename Router>
class lumo_kind {
 public:
  using handle = lumo::destination_id;
  template <typename F>
  handle add(F f, unsigned int priority) {
    return r_.add_destination(std::move(f), priority);
  }
  bool remove(handle h) { return r_.remove_destination(h); }
  void route(int element) { r_.distribute(element); }
  std::size_t size() const { return r_.size(); }

 private:
  Router r_;
};

#if LUMO_BENCH_HAVE_SIGNALS2
// Priorities as ordered int groups, higher first, as lumo_bench does.
class signals2_kind {
 public:
  using handle = boost::signals2::connection;
  template <typename F>
  handle add(F f, unsigned int priority) {
    return s_.connect(group(priority), std::move(f));
  }
  static bool remove(const handle& h) {
    h.disconnect();
    return true;
  }
  void route(int element) { s_(element); }
  std::size_t size() const { return s_.num_slots(); }

 private:
  // Shifts unsigned priorities into int's range, keeping their order.
  static int group(unsigned int priority) {
    return static_cast<int>(static_cast<std::int64_t>(priority) + std::int64_t{INT32_MIN});
  }

  boost::signals2::signal<bool(const int&), lumo_bench::stop_at_first_true, int, std::greater<int>> s_;
};
#endif

#if LUMO_BENCH_HAVE_SIGC
// No priorities: slots are connected, and run, in the order of adding.
class sigc_kind {
 public:
  using handle = ::sigc::connection;
  template <typename F>
  handle add(F f, unsigned int) {
    return s_.connect(std::move(f));
  }
  static bool remove(handle& h) {
    h.disconnect();
    return true;
  }
  void route(int element) { s_.emit(element); }
  std::size_t size() const { return s_.size(); }

 private:
  ::sigc::signal<bool(const int&)>::accumulated<lumo_bench::stop_at_first_true> s_;
};
#endif

// ---- scale ---------------------------------------------------------------------

namespace scale {

using clock = std::chrono::steady_clock;

double seconds_between(clock::time_point a, clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A pass over a small N repeats the cycle (add, route, remove) on new
// routers until it has taken this long, or has added this many
// destinations: a single cycle over 1,000 destinations lasts a fraction of
// a millisecond, which one interruption of the process can double.
constexpr double pass_seconds = 0.05;
constexpr std::size_t pass_destinations = 100'000;

std::size_t most_cycles(std::size_t n) { return std::max<std::size_t>(1, pass_destinations / n); }

// Routings per cycle: about two million visits in a pass of the most cycles.
std::size_t routes_per_cycle(std::size_t n) { return std::max<std::size_t>(2, 2'000'000 / n / most_cycles(n)); }

// One pass over a cell: cycles of add, route, remove. Times are sums over
// the cycles; the removal ends with the destruction of the emptied router or
// signal, so that a kind that frees removed destinations late pays for it.
struct pass {
  double add_s = 0;
  double route_s = 0;
  double remove_s = 0;
  std::size_t cycles = 0;
  std::size_t routes = 0;  // in all cycles
  long long bytes = 0;     // heap taken by adding, in the first cycle; see heap::
  long long blocks = 0;    // blocks allocated by adding less those freed, in the first cycle
  bool stopped = false;    // ran past the limit and was given up
  double total() const { return add_s + route_s + remove_s; }
};

[[noreturn]] void fail(const char* kind, const char* what) {
  std::fprintf(stderr, "lumo_sizes: %s: %s\n", kind, what);
  std::exit(2);
}

// Adds a destination of each priority to a new Kind, routes through them,
// removes them in `order` and destroys the Kind, adding the times to `p`.
// Gives up once the pass has taken `limit_s`.
template <typename Kind>
void run_cycle(const char* name, const std::vector<unsigned int>& priorities, const std::vector<std::size_t>& order,
               clock::time_point pass_start, double limit_s, pass& p) {
  const std::size_t n = priorities.size();
  std::vector<typename Kind::handle> handles;
  handles.reserve(n);
  std::uint64_t sum = 0;
  auto kind = std::make_unique<Kind>();
  auto over = [pass_start, limit_s](std::size_t i) {
    return (i & 1023) == 1023 && seconds_between(pass_start, clock::now()) > limit_s;
  };
  const bool first = p.cycles == 0;

  const auto start = clock::now();
  if (first) {
    heap::start();
  }
  for (std::size_t i = 0; i < n; ++i) {
    handles.push_back(kind->add(summing(&sum), priorities[i]));
    if (over(i)) {
      heap::counting = false;
      p.stopped = true;
      return;
    }
  }
  const auto added = clock::now();
  if (first) {
    heap::counting = false;
    p.bytes = heap::bytes;
    p.blocks = heap::blocks;
  }

  const std::size_t routes = routes_per_cycle(n);
  for (std::size_t r = 0; r < routes; ++r) {
    kind->route(1);
  }
  const auto routed = clock::now();
  if (sum != n * routes) {
    fail(name, "an element did not visit every destination");
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (!kind->remove(handles[order[i]])) {
      fail(name, "a destination was not found for removal");
    }
    if (over(i)) {
      p.stopped = true;
      return;
    }
  }
  const auto removed = clock::now();
  if (kind->size() != 0) {
    fail(name, "destinations were left after removing them all");
  }
  const auto checked = clock::now();
  kind.reset();
  const auto destroyed = clock::now();

  p.add_s += seconds_between(start, added);
  p.route_s += seconds_between(added, routed);
  p.remove_s += seconds_between(routed, removed) + seconds_between(checked, destroyed);
  p.routes += routes;
  ++p.cycles;
}

template <typename Kind>
pass run_pass(const char* name, const std::vector<unsigned int>& priorities, const std::vector<std::size_t>& order,
              double limit_s) {
  pass p;
  const auto start = clock::now();
  const std::size_t most = most_cycles(priorities.size());
  do {
    run_cycle<Kind>(name, priorities, order, start, limit_s, p);
  } while (!p.stopped && p.cycles < most && p.total() < pass_seconds);
  return p;
}

using runner = pass (*)(const char*, const std::vector<unsigned int>&, const std::vector<std::size_t>&, double);

struct kind_entry {
  const char* name;
  runner run;
};

std::vector<kind_entry> kinds() {
  std::vector<kind_entry> k = {
      {"router", run_pass<lumo_kind<lumo::router<int>>>},
      {"ordered_router", run_pass<lumo_kind<lumo::ordered_router<int>>>},
      {"concurrent_router", run_pass<lumo_kind<lumo::concurrent_router<int>>>},
  };
#if LUMO_BENCH_HAVE_SIGNALS2
  k.push_back({"signals2", run_pass<signals2_kind>});
#else
  std::fprintf(stderr, "signals2 skipped: libboost-dev was not found when lumo_sizes was configured\n");
#endif
#if LUMO_BENCH_HAVE_SIGC
  k.push_back({"sigc", run_pass<sigc_kind>});
#else
  std::fprintf(stderr, "sigc skipped: libsigc++-3.0-dev was not found when lumo_sizes was configured\n");
#endif
  return k;
}

// Priorities 0 to 3 ("levels"), or drawn from all of unsigned int ("random").
std::vector<unsigned int> make_priorities(bool random, std::size_t n) {
  std::mt19937 rng(random ? 2u : 1u);
  std::vector<unsigned int> p(n);
  for (auto& x : p) {
    x = random ? static_cast<unsigned int>(rng()) : static_cast<unsigned int>(rng() % 4);
  }
  return p;
}

std::vector<std::size_t> removal_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  return order;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A kind's median times at one size, of adding and removing in one cycle and
// of one visit, to extrapolate from; or, with `skipped`, a size at which it
// was over budget.
struct point {
  std::size_t n;
  bool skipped;
  double add_s;
  double route_s_per_visit;
  double remove_s;
};

// The predicted time of one cycle at `n` (a pass of more than one cycle
// stops at pass_seconds), from the sizes up to `n` measured:
// negative when the kind was over budget at one of them. The time measured
// at `n` itself, if any; else each of adding and removing grows from the
// largest size measured as it grew between the two largest, and routing by
// visits. A phase that grew faster than n^1.5 is taken to be quadratic at
// least: with O(n) work per destination, the per-destination overhead that
// dominates small sizes hides part of the growth. A phase known at one size
// only is taken to be quadratic.
double predict(const std::vector<point>& history, std::size_t n) {
  std::vector<point> known;
  for (const point& p : history) {
    if (p.n <= n) {
      if (p.skipped) {
        return -1;
      }
      known.push_back(p);
    }
  }
  if (known.empty()) {
    return 0;
  }
  std::sort(known.begin(), known.end(), [](const point& a, const point& b) { return a.n < b.n; });
  const point& last = known.back();
  const double visits = static_cast<double>(n) * static_cast<double>(routes_per_cycle(n));
  if (last.n == n) {
    return last.add_s + last.remove_s + last.route_s_per_visit * visits;
  }
  const double ratio = static_cast<double>(n) / static_cast<double>(last.n);
  auto grow = [&known, &last, ratio](double point::*phase) {
    double exponent = 2;
    if (known.size() >= 2) {
      const point& before = known[known.size() - 2];
      if (before.*phase > 0 && last.*phase > 0) {
        exponent = std::log(last.*phase / before.*phase) /
                   std::log(static_cast<double>(last.n) / static_cast<double>(before.n));
      }
      exponent = std::clamp(exponent, 1.0, 3.0);
      if (exponent > 1.5) {
        exponent = std::max(exponent, 2.0);
      }
    }
    return last.*phase * std::pow(ratio, exponent);
  };
  return grow(&point::add_s) + grow(&point::remove_s) + last.route_s_per_visit * visits;
}

struct cell {
  std::string regime;
  std::string kind;
  std::size_t n = 0;
  // "ok"; "over budget", predicted past it (predicted_s < 0: at a smaller
  // size already); or "stopped", a pass given up at the budget.
  std::string status;
  double predicted_s = 0;
  std::vector<pass> passes;
};

struct options {
  int repetitions = 5;
  double budget_s = 20;
  std::vector<std::size_t> sizes = {1'000, 10'000, 100'000, 1'000'000};
  std::size_t random_n = 100'000;
  std::string kinds;  // comma-separated names; empty for all
  std::string out;
};

void print_cell(const cell& c) {
  std::printf("%-7s %8zu %-18s ", c.regime.c_str(), c.n, c.kind.c_str());
  if (c.status == "over budget" && c.predicted_s < 0) {
    std::printf("skipped: over budget (at a smaller size)\n");
  } else if (c.status == "over budget") {
    std::printf("skipped: over budget (a pass predicted at %.0f s)\n", c.predicted_s);
  } else if (c.status == "stopped") {
    std::printf("skipped: over budget (a pass stopped after %.0f s)\n", c.predicted_s);
  } else {
    std::vector<double> add, route, remove, bytes;
    for (const pass& p : c.passes) {
      const auto n = static_cast<double>(c.n);
      const double added = n * static_cast<double>(p.cycles);
      add.push_back(p.add_s * 1e9 / added);
      route.push_back(p.route_s * 1e9 / (n * static_cast<double>(p.routes)));
      remove.push_back(p.remove_s * 1e9 / added);
      bytes.push_back(static_cast<double>(p.bytes) / n);
    }
    std::printf("add %8.1f ns  route %6.2f ns/visit  remove %8.1f ns  %6.1f bytes  (%zu passes)\n", median(add),
                median(route), median(remove), median(bytes), c.passes.size());
  }
  std::fflush(stdout);
}

void write_json(const options& o, const std::vector<cell>& cells, double elapsed_s) {
  std::FILE* f = std::fopen(o.out.c_str(), "w");
  if (f == nullptr) {
    std::perror(o.out.c_str());
    std::exit(1);
  }
  std::fprintf(f, "{\n  \"repetitions\": %d,\n  \"budget_s\": %.1f,\n  \"elapsed_s\": %.1f,\n  \"cells\": [",
               o.repetitions, o.budget_s, elapsed_s);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const cell& c = cells[i];
    std::fprintf(f,
                 "%s\n    {\"regime\": \"%s\", \"kind\": \"%s\", \"n\": %zu, \"status\": \"%s\", \"predicted_s\": %.3f",
                 i == 0 ? "" : ",", c.regime.c_str(), c.kind.c_str(), c.n, c.status.c_str(), c.predicted_s);
    std::fprintf(f, ", \"passes\": [");
    for (std::size_t j = 0; j < c.passes.size(); ++j) {
      const pass& p = c.passes[j];
      std::fprintf(f,
                   "%s{\"add_s\": %.9f, \"route_s\": %.9f, \"remove_s\": %.9f, \"cycles\": %zu, \"routes\": %zu, "
                   "\"bytes\": %lld, "
                   "\"blocks\": %lld}",
                   j == 0 ? "" : ", ", p.add_s, p.route_s, p.remove_s, p.cycles, p.routes, p.bytes, p.blocks);
    }
    std::fprintf(f, "]}");
  }
  std::fprintf(f, "\n  ]\n}\n");
  std::fclose(f);
}

bool parse(int argc, char** argv, options& o) {
  // Options come in pairs: a name and its value.
  if (argc % 2 != 0) {
    return false;
  }
  for (int i = 2; i < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--repetitions") {
      o.repetitions = std::max(1, std::atoi(value));
    } else if (arg == "--budget") {
      o.budget_s = std::atof(value);
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--sizes") {
      o.sizes.clear();
      std::string list = value;
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const auto n = static_cast<std::size_t>(std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10));
        if (n == 0) {
          return false;
        }
        o.sizes.push_back(n);
        at = comma + 1;
      }
      std::sort(o.sizes.begin(), o.sizes.end());
    } else if (arg == "--kinds") {
      o.kinds = std::string(",") + value + ",";
    } else if (arg == "--random-size") {
      o.random_n = static_cast<std::size_t>(std::strtoull(value, nullptr, 10));
    } else {
      return false;
    }
  }
  return true;
}

// Runs every kind at every size, smallest first, each size's repetitions
// interleaved across the kinds in a new random order each time. A cell whose
// pass is predicted past the budget is skipped, and so are the larger sizes
// of its kind; a pass that runs past the budget anyway is given up; and a
// cell whose passes have taken the budget between them is not repeated.
int run(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: lumo_sizes scale [--repetitions R] [--budget SECONDS] [--sizes N,N,...] "
                 "[--random-size N] [--kinds NAME,NAME,...] [--out FILE]\n");
    return 1;
  }
  std::vector<kind_entry> all = kinds();
  if (!o.kinds.empty()) {
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&o](const kind_entry& k) {
                               return o.kinds.find(std::string(",") + k.name + ",") == std::string::npos;
                             }),
              all.end());
  }
  std::vector<std::vector<point>> history(all.size());
  std::vector<cell> cells;
  std::mt19937 shuffle_rng(4);
  const auto begin = clock::now();

  std::vector<std::pair<bool, std::size_t>> plan;
  for (std::size_t n : o.sizes) {
    plan.emplace_back(false, n);
  }
  if (o.random_n != 0) {
    plan.emplace_back(true, o.random_n);
  }
  for (const auto& [random, n] : plan) {
    const std::vector<unsigned int> priorities = make_priorities(random, n);
    const std::vector<std::size_t> order = removal_order(n);
    std::vector<cell> row(all.size());
    std::vector<std::size_t> active;
    for (std::size_t k = 0; k < all.size(); ++k) {
      row[k].regime = random ? "random" : "levels";
      row[k].kind = all[k].name;
      row[k].n = n;
      row[k].status = "ok";
      row[k].predicted_s = predict(history[k], n);
      if (row[k].predicted_s < 0 || row[k].predicted_s > o.budget_s) {
        row[k].status = "over budget";
      } else {
        active.push_back(k);
      }
    }
    for (int rep = 0; rep < o.repetitions; ++rep) {
      std::shuffle(active.begin(), active.end(), shuffle_rng);
      for (std::size_t k : active) {
        cell& c = row[k];
        double spent = 0;
        for (const pass& p : c.passes) {
          spent += p.total();
        }
        if (c.status != "ok" || spent > o.budget_s) {
          continue;  // given up, or its passes took the budget already
        }
        pass p = all[k].run(all[k].name, priorities, order, o.budget_s);
        if (p.stopped) {
          c.status = "stopped";
          c.predicted_s = o.budget_s;
          c.passes.clear();
        } else {
          c.passes.push_back(p);
        }
      }
    }
    for (std::size_t k = 0; k < all.size(); ++k) {
      cell& c = row[k];
      print_cell(c);
      if (c.status == "ok" && !c.passes.empty()) {
        std::vector<double> add, route, remove;
        for (const pass& p : c.passes) {
          const auto cycles = static_cast<double>(p.cycles);
          add.push_back(p.add_s / cycles);
          route.push_back(p.route_s / (static_cast<double>(n) * static_cast<double>(p.routes)));
          remove.push_back(p.remove_s / cycles);
        }
        history[k].push_back({n, false, median(add), median(route), median(remove)});
      } else {
        history[k].push_back({n, true, 0, 0, 0});
      }
      cells.push_back(std::move(c));
    }
  }
  const double elapsed = seconds_between(begin, clock::now());
  std::printf("scale: %.0f s in all\n", elapsed);
  if (!o.out.empty()) {
    write_json(o, cells, elapsed);
  }
  return 0;
}

}  // namespace scale

// ---- small routers -------------------------------------------------------------

namespace small {

constexpr std::size_t most = 64;

// Priorities 0 to 3, the same for every kind.
const std::array<unsigned int, most>& priorities() {
  static const std::array<unsigned int, most> p = [] {
    std::array<unsigned int, most> a{};
    std::mt19937 rng(5);
    for (auto& x : a) {
      x = static_cast<unsigned int>(rng() % 4);
    }
    return a;
  }();
  return p;
}

// N destinations added to a new router, removed oldest first, and the
// router destroyed.
template <typename Kind>
void add_remove(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& p = priorities();
  std::vector<typename Kind::handle> handles;
  handles.reserve(most);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    Kind k;
    for (std::size_t i = 0; i < n; ++i) {
      handles.push_back(k.add(summing(&sum), p[i]));
    }
    benchmark::DoNotOptimize(k);
    for (auto& h : handles) {
      k.remove(h);
    }
    handles.clear();
  }
}

// The floor: a vector of std::function filled with the same lambdas and
// emptied from the back.
void vector_function(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    std::vector<std::function<void(const int&)>> v;
    for (std::size_t i = 0; i < n; ++i) {
      v.emplace_back(summing(&sum));
    }
    benchmark::DoNotOptimize(v);
    while (!v.empty()) {
      v.pop_back();
    }
  }
}

template <typename Kind>
void empty(benchmark::State& state) {
  for (auto _ : state) {
    Kind k;
    benchmark::DoNotOptimize(k);
  }
}

// Every N from 2 to 64: the report gives the powers of two one by one, and
// the cost per destination over the whole range.
template <typename Kind>
void register_kind(const char* name) {
  benchmark::RegisterBenchmark((std::string("small/") + name).c_str(), add_remove<Kind>)->DenseRange(2, most);
  benchmark::RegisterBenchmark((std::string("empty/") + name).c_str(), empty<Kind>);
}

void register_all() {
  benchmark::RegisterBenchmark("small/vector_function", vector_function)->DenseRange(2, most);
  benchmark::RegisterBenchmark("empty/vector_function", empty<std::vector<std::function<void(const int&)>>>);
  register_kind<lumo_kind<lumo::router<int>>>("router");
  register_kind<lumo_kind<lumo::ordered_router<int>>>("ordered_router");
  register_kind<lumo_kind<lumo::concurrent_router<int>>>("concurrent_router");
#if LUMO_BENCH_HAVE_SIGNALS2
  register_kind<signals2_kind>("signals2");
#endif
#if LUMO_BENCH_HAVE_SIGC
  register_kind<sigc_kind>("sigc");
#endif
}

}  // namespace small

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "scale") == 0) {
    return scale::run(argc, argv);
  }
  small::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
