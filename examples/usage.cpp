#include <lumo/router.hpp>

#include <iostream>
#include <string>
#include <vector>

// Stops "fire" before anything else sees it.
struct alarm : lumo::destination<std::string> {
  bool distribute(const std::string& word) override {
    if (word != "fire") return false;
    std::cout << "alarm: " << word << '\n';
    return true;
  }
};

// Counts what reaches it and lets it fall through. The router keeps its own
// copy, so the count lives with the caller.
struct counter : lumo::destination<std::string> {
  explicit counter(int& n) : n(&n) {}
  bool distribute(const std::string&) override {
    ++*n;
    return false;
  }
  int* n;
};

// Receives whatever nobody stopped.
struct logger : lumo::destination<std::string> {
  bool distribute(const std::string& word) override {
    std::cout << "logged: " << word << '\n';
    return true;
  }
};

int main() {
  int seen = 0;
  lumo::router<std::string> r;
  r.add_destination(counter(seen), lumo::normal_priority);
  r.add_destination(alarm{}, lumo::urgent_priority);
  r.set_default(logger{});

  const std::vector<std::string> words{"rain", "fire", "wind"};
  for (auto it = words.begin(); it != words.end(); ++it) r.distribute(it);
  std::cout << "counted: " << seen << '\n';
}
