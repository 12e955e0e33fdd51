/*
 * A misuse that must not compile: an rvalue of a move-only destination, move-only through its
 * unique_ptr member, passed to set_default.
 */
#include <memory>

#include <lumo/router.hpp>

struct not_copyable : lumo::destination<int> {
  std::unique_ptr<int> state;
  bool distribute(const int&) override { return false; }
};

int main() {
  lumo::router<int> r;
  r.set_default(not_copyable{});
}
