/*
 * A misuse that must not compile: adding a type that has a distribute method, but neither derives
 * from lumo::destination<int> nor can be called.
 */
#include <lumo/router.hpp>

struct not_a_destination {
  bool distribute(const int&) { return true; }
};

int main() {
  lumo::router<int> r;
  r.add_destination(not_a_destination{}, lumo::normal_priority);
}
