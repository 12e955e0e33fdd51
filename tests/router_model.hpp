// A plain model of routers and handles, and a driver that applies the same
// operation to real routers and to the model and compares them: the
// push-heap storage order, the visit log of each routed element, the number
// of live destination copies and each handle's count. The random test and
// the fuzzer both drive it; they differ only in where the choices come from.

#ifndef LUMO_TESTS_ROUTER_MODEL_HPP
#define LUMO_TESTS_ROUTER_MODEL_HPP

#include <climits>
#include <cstddef>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumo/router.hpp"
#include "probe.hpp"

namespace lumo_test {

// A destination in the model: the probe's id and what it stops.
struct model_destination {
  int id;
  int stop_on;
};

struct model_router {
  std::vector<std::pair<unsigned int, model_destination>> heap;  // storage order
  bool has_default = false;
  model_destination fallback{};

  void add(unsigned int priority, model_destination d) { model_push_heap(heap, priority, d); }

  std::vector<int> visits(int element) const {
    std::vector<int> log;
    for (const auto& entry : heap) {
      log.push_back(entry.second.id);
      if (entry.second.stop_on == always || entry.second.stop_on == element) {
        return log;
      }
    }
    if (has_default) {
      log.push_back(fallback.id);
    }
    return log;
  }
};

// Applies operations chosen by `Source` to three router slots and a few
// loose handles, and to the model. `Source` provides
//   int pick(int lo, int hi);      // a value in [lo, hi]
//   unsigned int any_unsigned();   // any unsigned value
template <typename Source>
class model_run {
 public:
  using router = lumo::router<int>;
  using handle = router::destination_handle;

  explicit model_run(Source& source) : source_(source) {}

  // Runs one operation; returns what differs from the model, or "".
  std::string step() {
    std::string mismatch;
    switch (source_.pick(0, 12)) {
      case 0:
      case 1:
      case 2:
        add_destination();
        break;
      case 3:
        set_default();
        break;
      case 4: {  // copy construction
        const std::size_t from = slot();
        const std::size_t to = slot();
        routers_[to] = std::make_unique<router>(*routers_[from]);
        models_[to] = models_[from];
        break;
      }
      case 5: {  // move construction
        const std::size_t from = slot();
        const std::size_t to = slot();
        auto moved = std::make_unique<router>(std::move(*routers_[from]));
        routers_[to] = std::move(moved);
        const model_router taken = models_[from];
        models_[from] = model_router();
        models_[to] = taken;
        break;
      }
      case 6: {  // copy assignment, self-assignment included
        const std::size_t from = slot();
        const std::size_t to = slot();
        *routers_[to] = *routers_[from];
        models_[to] = models_[from];
        break;
      }
      case 7: {  // move assignment, self-assignment included
        const std::size_t from = slot();
        const std::size_t to = slot();
        *routers_[to] = std::move(*routers_[from]);
        if (from != to) {
          models_[to] = models_[from];
          models_[from] = model_router();
        }
        break;
      }
      case 8: {
        const std::size_t a = slot();
        const std::size_t b = slot();
        swap(*routers_[a], *routers_[b]);
        std::swap(models_[a], models_[b]);
        break;
      }
      case 9:
      case 10:
        handle_operation();
        break;
      default:
        mismatch = distribute();
        break;
    }
    for (std::size_t s = 0; s < slots; ++s) {
      if (models_[s].heap.size() > 48) {  // keep the routers small and the run fast
        *routers_[s] = router();
        models_[s] = model_router();
      }
    }
    return mismatch.empty() ? check() : mismatch;
  }

  // Releases everything; afterwards no destination copy may be alive.
  std::string finish() {
    routers_.clear();
    handles_.clear();
    return t_.live == 0 ? "" : describe("destinations alive after everything was released", t_.live, 0);
  }

 private:
  struct loose_handle {
    std::unique_ptr<handle> real;
    int id;
    unsigned int priority;
  };

  static constexpr std::size_t slots = 3;

  template <typename A, typename B>
  static std::string describe(const std::string& what, const A& actual, const B& expected) {
    std::ostringstream out;
    out << what << ": " << actual << ", model: " << expected;
    return out.str();
  }

  static std::string join(const std::vector<int>& ids) {
    std::ostringstream out;
    for (const int id : ids) {
      out << id << ' ';
    }
    return out.str();
  }

  std::size_t slot() { return static_cast<std::size_t>(source_.pick(0, static_cast<int>(slots) - 1)); }
  std::size_t index(std::size_t size) { return static_cast<std::size_t>(source_.pick(0, static_cast<int>(size) - 1)); }

  // Favours the named levels, ties and values near the top of unsigned.
  unsigned int priority() {
    switch (source_.pick(0, 5)) {
      case 0:
        return UINT_MAX;
      case 1:
        return UINT_MAX - static_cast<unsigned int>(source_.pick(1, 2));
      case 2:
        return source_.any_unsigned();
      default:
        return static_cast<unsigned int>(source_.pick(0, 3));
    }
  }

  model_destination fresh_destination() {
    int stop_on = never;
    switch (source_.pick(0, 3)) {
      case 0:
        stop_on = always;
        break;
      case 1:
        break;
      default:
        stop_on = source_.pick(0, 5);
    }
    return {next_id_++, stop_on};
  }

  void add_destination() {
    const std::size_t s = slot();
    const model_destination d = fresh_destination();
    const unsigned int p = priority();
    routers_[s]->add_destination(probe(t_, d.id, d.stop_on), p);
    models_[s].add(p, d);
  }

  void set_default() {
    const std::size_t s = slot();
    const model_destination d = fresh_destination();
    routers_[s]->set_default(probe(t_, d.id, d.stop_on));
    models_[s].has_default = true;
    models_[s].fallback = d;
  }

  std::string distribute() {
    const std::size_t s = slot();
    int element = source_.pick(0, 5);
    t_.visits.clear();
    routers_[s]->distribute(&element);
    const std::vector<int> expected = models_[s].visits(element);
    return t_.visits == expected
               ? ""
               : describe("visits routing " + std::to_string(element), join(t_.visits), join(expected));
  }

  void handle_operation() {
    const int op = handles_.empty() ? 0 : source_.pick(0, 3);
    if (op == 0 && handles_.size() < 8) {
      const model_destination d = fresh_destination();
      const unsigned int p = priority();
      handles_.push_back({std::make_unique<handle>(new probe(t_, d.id), p), d.id, p});
    } else if (op == 1) {
      const std::size_t from = index(handles_.size());
      handles_.push_back({std::make_unique<handle>(*handles_[from].real), handles_[from].id, handles_[from].priority});
    } else if (op == 2) {
      loose_handle& to = handles_[index(handles_.size())];
      const loose_handle& from = handles_[index(handles_.size())];
      *to.real = *from.real;
      to.id = from.id;
      to.priority = from.priority;
    } else if (!handles_.empty()) {
      handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index(handles_.size())));
    }
  }

  std::string check() const {
    std::set<int> live;
    for (const model_router& m : models_) {
      for (const auto& entry : m.heap) {
        live.insert(entry.second.id);
      }
      if (m.has_default) {
        live.insert(m.fallback.id);
      }
    }
    for (const loose_handle& h : handles_) {
      live.insert(h.id);
      int sharers = 0;
      for (const loose_handle& other : handles_) {
        sharers += other.id == h.id ? 1 : 0;
      }
      if (*h.real->count != sharers) {
        return describe("count of a handle to " + std::to_string(h.id), *h.real->count, sharers);
      }
      if (h.real->priority != h.priority || static_cast<const probe*>(h.real->dest)->id() != h.id) {
        return describe("destination of a handle", static_cast<const probe*>(h.real->dest)->id(), h.id);
      }
    }
    if (t_.live != static_cast<int>(live.size())) {
      return describe("live destination copies", t_.live, live.size());
    }
    for (std::size_t s = 0; s < slots; ++s) {
      if (routers_[s]->size() != models_[s].heap.size() || routers_[s]->has_default() != models_[s].has_default) {
        return describe("size of router " + std::to_string(s), routers_[s]->size(), models_[s].heap.size());
      }
    }
    return "";
  }

  Source& source_;
  tally t_;
  int next_id_ = 0;
  std::vector<std::unique_ptr<router>> routers_ = [] {
    std::vector<std::unique_ptr<router>> v;
    for (std::size_t i = 0; i < slots; ++i) {
      v.push_back(std::make_unique<router>());
    }
    return v;
  }();
  std::vector<model_router> models_ = std::vector<model_router>(slots);
  std::vector<loose_handle> handles_;
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_ROUTER_MODEL_HPP
