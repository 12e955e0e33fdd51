// A callable destination that counts, in an atomic shared by its copies'
// owners, how many were destroyed: for tests where threads route while
// others remove.

#ifndef LUMO_TESTS_COUNTED_SINK_HPP
#define LUMO_TESTS_COUNTED_SINK_HPP

#include <atomic>

namespace lumo_test {

// Move-only; only the object that ends up in the router counts its end.
struct counted_sink {
  std::atomic<int>* destroyed;
  bool owner = true;
  explicit counted_sink(std::atomic<int>& d) : destroyed(&d) {}
  counted_sink(counted_sink&& o) noexcept : destroyed(o.destroyed) { o.owner = false; }
  counted_sink(const counted_sink&) = delete;
  counted_sink& operator=(const counted_sink&) = delete;
  counted_sink& operator=(counted_sink&&) = delete;
  void operator()(const int&) const {}
  ~counted_sink() {
    if (owner) {
      destroyed->fetch_add(1, std::memory_order_relaxed);
    }
  }
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_COUNTED_SINK_HPP
