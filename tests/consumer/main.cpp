/*
 * Routes two words through a router and one word, from another thread, through a
 * concurrent_router, each with counting destinations, and exits 0 only when both counts come out
 * right.
 */
#include <lumo/concurrent_router.hpp>
#include <lumo/router.hpp>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct counter : lumo::destination<std::string> {
  explicit counter(int* n) : n(n) {}
  bool distribute(const std::string&) override {
    ++*n;
    return false;
  }
  int* n;
};

}  // namespace

int main() {
  int seen = 0;
  int defaulted = 0;
  lumo::router<std::string> r;
  r.add_destination(counter(&seen), lumo::urgent_priority);
  r.set_default(counter(&defaulted));
  const std::vector<std::string> words{"one", "two"};
  for (auto it = words.begin(); it != words.end(); ++it) {
    r.distribute(it);
  }
  // The thread-safe router needs the platform's threads, which lumo::lumo
  // and lumo.pc bring.
  lumo::concurrent_router<std::string> shared;
  shared.add_destination(counter(&seen), lumo::urgent_priority);
  std::thread([&shared] { shared.distribute("three"); }).join();
  std::cout << seen << ' ' << defaulted << '\n';
  // Three is the two words plus the threaded one; two holds because counter returns false, so each
  // word of the first router also reaches its default.
  return seen == 3 && defaulted == 2 ? 0 : 1;
}
