// A log router by severity, where sinks come and go: an ordered_router visits
// the most severe filters first whatever order they were added in. A sink is
// any callable; an audit sink is attached for a while by a subscription, and
// detached when the subscription goes.

#include <lumo/ordered_router.hpp>
#include <lumo/subscription.hpp>

#include <iostream>
#include <string>
#include <vector>

enum class severity { debug, info, warning, error };

struct record {
  severity level;
  std::string text;
};

constexpr unsigned int priority_of(severity s) { return static_cast<unsigned int>(s); }

int main() {
  lumo::ordered_router<record> log;
  std::vector<std::string> audit;

  // Debug records are dropped unless a debug sink is attached.
  log.add_destination([](const record& r) { return r.level == severity::debug; }, priority_of(severity::debug));
  // Errors go to the console and stop there.
  log.add_destination(
      [](const record& r) {
        if (r.level != severity::error) return false;
        std::cout << "console: " << r.text << '\n';
        return true;
      },
      priority_of(severity::error));
  // Everything else goes to the main file.
  log.set_default([](const record& r) { std::cout << "file: " << r.text << '\n'; });

  // For a while, an audit sink sees every record from warnings down, and
  // lets each fall through to the sinks after it.
  {
    const lumo::subscription auditor = lumo::subscribe(
        log, [&audit](const record& r) { audit.push_back(r.text); }, priority_of(severity::warning));
    log.distribute(record{severity::info, "started"});
    log.distribute(record{severity::error, "disk full"});
    log.distribute(record{severity::debug, "cache miss"});
  }
  log.distribute(record{severity::warning, "slow reply"});

  std::cout << "audited " << audit.size() << ": " << audit.front() << ", " << audit.back() << '\n';
}
