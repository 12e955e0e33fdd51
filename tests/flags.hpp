// Flags that one test thread sets and another waits for.

#ifndef LUMO_TESTS_FLAGS_HPP
#define LUMO_TESTS_FLAGS_HPP

#include <condition_variable>
#include <mutex>

namespace lumo_test {

// Guards the bool flags of a derived struct: set() raises one, wait_for()
// blocks until it is raised.
struct flags {
  std::mutex m;
  std::condition_variable cv;

  void wait_for(const bool& flag) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&flag] { return flag; });
  }
  void set(bool& flag) {
    {
      const std::lock_guard<std::mutex> lock(m);
      flag = true;
    }
    cv.notify_all();
  }
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_FLAGS_HPP
