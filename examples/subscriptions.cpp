#include <lumo/router.hpp>
#include <lumo/subscription.hpp>

#include <iostream>
#include <string>

int main() {
  lumo::router<std::string> keys;
  keys.set_default([](const std::string& key) { std::cout << "unhandled: " << key << '\n'; });

  {
    // While the dialog is open, it takes every key first.
    const lumo::subscription dialog = lumo::subscribe(
        keys,
        [](const std::string& key) {
          std::cout << "dialog: " << key << '\n';
          return true;
        },
        lumo::urgent_priority);
    keys.distribute("y");
  }  // Closed: its destination is gone.
  keys.distribute("q");

  // A shortcut, switched off for a while without losing its place.
  const lumo::subscription save = lumo::subscribe(
      keys,
      [](const std::string& key) {
        if (key != "s") return false;
        std::cout << "saved\n";
        return true;
      },
      lumo::high_priority);
  keys.distribute("s");
  keys.block(save.id());
  keys.distribute("s");
  keys.unblock(save.id());
  keys.distribute("s");
}
