// Built with -fno-exceptions, -fno-rtti or both by check.cmake: every router
// kind takes and routes every kind of destination. Exits with 0 when every
// check holds; prints the checks that fail to stderr. Run as `main refuse`,
// it adds a null std::unique_ptr, which without exceptions must end the
// program without a word, and with them throws std::invalid_argument (exit
// status 3).

#include <lumo/concurrent_router.hpp>
#include <lumo/ordered_router.hpp>
#include <lumo/router.hpp>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#include <stdexcept>
#endif

namespace {

int failures = 0;

void check(bool ok, const char* router, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", router, what);
    ++failures;
  }
}

using log_type = std::vector<int>;

// Logs `tag`; stops the element when it equals `stop_on`.
struct tagger final : lumo::destination<int> {
  tagger(log_type* log, int tag, int stop_on) : log(log), tag(tag), stop_on(stop_on) {}
  bool distribute(const int& e) override {
    log->push_back(tag);
    return e == stop_on;
  }
  log_type* log;
  int tag;
  int stop_on;
};

// Ends a range at the first negative element.
struct first_negative {
  friend bool operator!=(const int* p, first_negative) { return *p >= 0; }
};

template <typename Router>
void exercise(const char* name) {
  log_type log;
  Router r;
  const tagger copied(&log, 1, -1);
  r.add_destination(copied, 6);
  r.add_destination(tagger(&log, 2, 7), 5);
  r.add_destination(std::make_unique<tagger>(&log, 3, -1), 4);
  r.add_destination(
      [&log](const int& e) {
        log.push_back(4);
        return e == 8;
      },
      3);
  int one_shot_calls = 0;
  bool removed_itself = false;
  lumo::destination_id seen;
  const lumo::destination_id one_shot = r.add_destination(
      [&](lumo::destination_id self, const int&) {
        ++one_shot_calls;
        seen = self;
        removed_itself = r.remove_destination(self);
      },
      2);
  r.add_destination(std::function<void(const int&)>([&log](const int&) { log.push_back(6); }), 1);
  r.set_default([&log](const int& e) { log.push_back(100 + e); });

  check(!r.distribute(0), name, "an element nobody stops falls through");
  check(log == log_type{1, 2, 3, 4, 6, 100}, name, "every destination sees it, most urgent first");
  check(one_shot_calls == 1 && seen == one_shot && removed_itself, name, "a one-shot gets its own id and goes");
  log.clear();
  check(r.distribute(7), name, "a class destination stops its element");
  check(log == log_type{1, 2}, name, "nothing after the one that stopped sees it");
  log.clear();
  const int values[] = {8, 0, -1};
  r.distribute(values, first_negative{});
  check(log == log_type{1, 2, 3, 4, 1, 2, 3, 4, 6, 100}, name, "a range ends at its sentinel");
  check(one_shot_calls == 1 && r.size() == 5, name, "the one-shot was called once");
  check(!r.remove_destination(one_shot), name, "its id names nothing now");
  r.clear();
  check(r.empty() && !r.has_default(), name, "clear leaves nothing");
}

void refuse_a_null_destination() {
  lumo::router<int> r;
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
  try {
    r.add_destination(std::unique_ptr<tagger>(), 1);
  } catch (const std::invalid_argument&) {
    std::exit(3);
  }
#else
  r.add_destination(std::unique_ptr<tagger>(), 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "refuse") == 0) {
    refuse_a_null_destination();
    return 1;
  }
  exercise<lumo::router<int>>("router");
  exercise<lumo::ordered_router<int>>("ordered_router");
  exercise<lumo::concurrent_router<int>>("concurrent_router");

  // From another thread, and from this one while it is still known there.
  lumo::concurrent_router<int> shared;
  int reached = 0;
  shared.add_destination([&reached](lumo::destination_id self, const int& e) { reached += e + (self ? 0 : 100); }, 1);
  std::thread([&shared] { shared.distribute(1); }).join();
  shared.distribute(2);
  check(reached == 3, "concurrent_router", "routes from every thread");
  return failures == 0 ? 0 : 1;
}
