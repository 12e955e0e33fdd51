// An input-event filter chain: a modal dialog grabs every event while it is
// open, a shortcut filter handles the quit key, and whatever nobody handled
// goes to the focused widget. The dialog closes itself from inside its own
// handler, which the router allows.

#include <lumo/router.hpp>

#include <iostream>
#include <string>
#include <vector>

struct event {
  std::string kind;  // "key" or "click"
  std::string what;
};

int main() {
  lumo::router<event> input;
  bool running = true;

  input.add_destination(
      [&running](const event& e) {
        if (e.kind != "key" || e.what != "ctrl+q") return false;
        running = false;
        std::cout << "quit requested\n";
        return true;
      },
      lumo::high_priority);
  input.set_default([](const event& e) { std::cout << "widget got " << e.kind << ' ' << e.what << '\n'; });

  // The dialog takes every event until it sees "escape", then removes
  // itself; the event that closes it is not passed on.
  lumo::destination_id dialog;
  dialog = input.add_destination(
      [&input, &dialog](const event& e) {
        std::cout << "dialog got " << e.kind << ' ' << e.what << '\n';
        if (e.what == "escape") input.remove_destination(dialog);
        return true;
      },
      lumo::urgent_priority);

  const std::vector<event> events{{"key", "a"}, {"key", "escape"}, {"click", "ok"}, {"key", "ctrl+q"}};
  for (const event& e : events) {
    if (!running) break;
    input.distribute(e);
  }
  std::cout << (running ? "still running" : "stopped") << '\n';
}
