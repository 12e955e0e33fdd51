/*
 * A misuse that must not compile: passing an iterator over int to a router of std::string.
 */
#include <string>
#include <vector>

#include <lumo/router.hpp>

int main() {
  lumo::router<std::string> r;
  std::vector<int> numbers{1, 2, 3};
  r.distribute(numbers.begin());
}
