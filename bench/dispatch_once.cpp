// Routes the workload through one implementation a fixed number of times, for
// instruction counts under callgrind:
//   valgrind --tool=callgrind --toggle-collect='*route_all*' dispatch_once lumo [appending]
// Only route_all, the dispatch itself, is counted. The destinations only
// count, unless `appending` asks for the program's own word destinations.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "workload.hpp"

namespace {

constexpr int rounds = 5;

template <class Impl>
__attribute__((noinline)) void route_all(Impl& impl, const std::vector<std::string>& words) {
  for (int i = 0; i < rounds; ++i) {
    impl.route(words);
  }
}

template <class Impl, class Set>
int run() {
  const auto& words = lumo_bench::input_words();
  Set set;
  Impl impl(set);
  route_all(impl, words);
  const bool ok = set.total() == words.size() * rounds;
  std::printf("%s: %zu words, %zu visits per round\n", Impl::name, words.size(),
              words.size() * lumo_bench::visits_per_word);
  return ok ? 0 : 1;
}

template <class Set>
int run_set(const char* which) {
  if (std::strcmp(which, "lumo") == 0) return run<lumo_bench::lumo_router, Set>();
  if (std::strcmp(which, "lumo_ordered") == 0) return run<lumo_bench::lumo_ordered, Set>();
  if (std::strcmp(which, "lumo_lambdas") == 0) return run<lumo_bench::lumo_lambdas, Set>();
  if (std::strcmp(which, "lumo_concurrent") == 0) return run<lumo_bench::lumo_concurrent, Set>();
  if (std::strcmp(which, "virtual_loop") == 0) return run<lumo_bench::virtual_loop, Set>();
  if (std::strcmp(which, "std_function") == 0) return run<lumo_bench::std_function, Set>();
#if LUMO_BENCH_HAVE_SIGNALS2
  if (std::strcmp(which, "signals2") == 0) return run<lumo_bench::signals2, Set>();
#endif
#if LUMO_BENCH_HAVE_SIGC
  if (std::strcmp(which, "sigc") == 0) return run<lumo_bench::sigc, Set>();
#endif
  std::fprintf(stderr,
               "usage: dispatch_once "
               "lumo|lumo_ordered|lumo_lambdas|lumo_concurrent|virtual_loop|std_function|signals2|sigc [appending]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "";
  if (argc > 2 && std::strcmp(argv[2], "appending") == 0) {
    return run_set<lumo_bench::appending_set>(which);
  }
  return run_set<lumo_bench::counting_set>(which);
}
