#include <lumo/router.hpp>

#include <iostream>
#include <string>
#include <vector>

int main() {
  int counted = 0;
  lumo::router<std::string> r;

  // Urgent: stops "fire" before anything else sees it.
  r.add_destination(
      [](const std::string& word) {
        if (word != "fire") return false;
        std::cout << "alarm: " << word << '\n';
        return true;
      },
      lumo::urgent_priority);

  // Normal: counts what reaches it; returning nothing lets every word through.
  const lumo::destination_id counter =
      r.add_destination([&counted](const std::string&) { ++counted; }, lumo::normal_priority);

  // Whatever nobody stopped.
  r.set_default([](const std::string& word) { std::cout << "logged: " << word << '\n'; });

  const std::vector<std::string> words{"rain", "fire", "wind"};
  r.distribute(words.begin(), words.end());
  std::cout << "counted: " << counted << '\n';

  r.remove_destination(counter);
  r.distribute("snow");
  std::cout << "counted: " << counted << '\n';
}
