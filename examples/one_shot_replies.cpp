// Replies to requests arrive on a network thread. Each request awaits its
// reply with a one-shot handler: it takes the reply to its request, then
// removes itself by the id it is given. Capturing the id that
// add_destination returns instead would race with the network thread,
// which may route the reply before that id is stored. (Only that thread
// routes here, so no handler runs twice at once; with several routing
// threads, a handler would also claim its reply with an atomic flag.)

#include <lumo/concurrent_router.hpp>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

struct reply {
  int request;
  std::string body;
};

int main() {
  lumo::concurrent_router<reply> replies;
  replies.set_default([](const reply& r) { std::cout << "nobody awaits reply " << r.request << '\n'; });

  // Awaits the reply to request `number` and handles it once.
  auto await = [&replies](int number, const std::string& what) {
    replies.add_destination(
        [&replies, number, what](lumo::destination_id self, const reply& r) {
          if (r.request != number) return false;
          std::cout << what << ": " << r.body << '\n';
          replies.remove_destination(self);
          return true;
        },
        lumo::normal_priority);
  };
  await(1, "login");
  await(2, "profile");

  std::thread network([&replies] {
    const std::vector<reply> arrived{{2, "name=kim"}, {1, "ok"}, {2, "name=kim"}, {3, "pong"}};
    replies.distribute(arrived.begin(), arrived.end());
  });
  network.join();
  std::cout << "still awaited: " << replies.size() << '\n';
}
