// Worker threads report finished jobs through one concurrent_router. Sinks
// may be called from several workers at once, so each keeps its state safe
// for that: a counter is atomic, a list sits behind a mutex.

#include <lumo/concurrent_router.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

struct job_done {
  int job;
  bool failed;
};

int main() {
  lumo::concurrent_router<job_done> events;

  // Failures are collected, and stop there.
  std::mutex failures_lock;
  std::vector<int> failures;
  events.add_destination(
      [&failures_lock, &failures](const job_done& e) {
        if (!e.failed) return false;
        const std::lock_guard<std::mutex> lock(failures_lock);
        failures.push_back(e.job);
        return true;
      },
      lumo::urgent_priority);

  // Everything else is counted.
  std::atomic<int> succeeded{0};
  events.set_default([&succeeded](const job_done&) { ++succeeded; });

  // Four workers run 100 jobs each; every fiftieth fails.
  constexpr int worker_count = 4;
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  for (int w = 0; w < worker_count; ++w) {
    workers.emplace_back([&events, w] {
      for (int i = 0; i < 100; ++i) {
        const int job = w * 100 + i;
        events.distribute(job_done{job, job % 50 == 7});
      }
    });
  }
  for (std::thread& t : workers) {
    t.join();
  }

  std::sort(failures.begin(), failures.end());
  std::cout << "succeeded: " << succeeded << "\nfailed:";
  for (const int job : failures) {
    std::cout << ' ' << job;
  }
  std::cout << '\n';
}
