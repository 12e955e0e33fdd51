// A plain model of routers and handles, and a driver that applies the same
// operation to real routers and to the model and compares them: the visiting
// order, the visit log of each routed element (changes made from inside
// destinations and nested routings included), the results of removals and
// of blocking, which destinations each call destroys and in what order, what
// their destructors change (routings they make included), which destinations
// each router holds and blocks, the number of live destination copies and
// each handle's count. The random test and the fuzzer both drive it; they
// differ only in where the choices come from.

#ifndef LUMO_TESTS_ROUTER_MODEL_HPP
#define LUMO_TESTS_ROUTER_MODEL_HPP

#include <algorithm>
#include <climits>
#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumo/ordered_router.hpp"
#include "lumo/router.hpp"
#include "probe.hpp"

namespace lumo_test {

// What a destination does, besides being logged, when an outermost routing
// offers it an element (a change to the router that is routing it), or when
// it is destroyed (a change to the router whose call destroyed it; never
// remove_self or copy_and_route).
struct model_action {
  enum kind_type {
    none,
    add,
    remove_other,
    remove_self,
    set_default,
    remove_default,
    clear,
    nested,
    copy_and_route,
    block_other,
    unblock_other
  };
  kind_type kind = none;
  int value = 0;  // stop value of what it adds, which one it removes or (un)blocks, or the element it routes
  unsigned int priority = 0;  // of what it adds
};

// A destination in the model: the probe's id and what it stops.
struct model_destination {
  int id;
  int stop_on;
};

// A router's destinations: for ordered_router in the order they were added,
// sorted when visited; for router as the heap itself, in storage order, as
// push-heap and the textbook heap erase leave it. Blocked destinations stay
// where they are, and routing skips them.
template <bool Sorted>
struct model_router {
  std::vector<std::pair<unsigned int, model_destination>> added;
  std::vector<int> blocked;  // ids, in the order they were blocked
  bool has_default = false;
  model_destination fallback{};

  std::vector<std::pair<unsigned int, model_destination>> order() const { return Sorted ? model_sorted(added) : added; }

  void add(unsigned int priority, const model_destination& d) {
    if (Sorted) {
      added.emplace_back(priority, d);
    } else {
      model_push_heap(added, priority, d);
    }
  }

  bool contains(int id) const {
    for (const auto& entry : added) {
      if (entry.second.id == id) {
        return true;
      }
    }
    return false;
  }

  bool is_blocked(int id) const { return std::find(blocked.begin(), blocked.end(), id) != blocked.end(); }

  // Whether `id` is here; blocking is not counted.
  bool block(int id) {
    if (!contains(id)) {
      return false;
    }
    if (!is_blocked(id)) {
      blocked.push_back(id);
    }
    return true;
  }

  bool unblock(int id) {
    if (!contains(id)) {
      return false;
    }
    blocked.erase(std::remove(blocked.begin(), blocked.end(), id), blocked.end());
    return true;
  }

  bool remove(int id) {
    blocked.erase(std::remove(blocked.begin(), blocked.end(), id), blocked.end());
    for (auto it = added.begin(); it != added.end(); ++it) {
      if (it->second.id == id) {
        if (Sorted) {
          added.erase(it);
        } else {
          model_heap_erase(added, static_cast<std::size_t>(it - added.begin()));
        }
        return true;
      }
    }
    return false;
  }
};

inline bool stops(const model_destination& d, int element) { return d.stop_on == always || d.stop_on == element; }

// Applies operations chosen by `Source` to three router slots and a few
// loose handles, and to the model. `Source` provides
//   int pick(int lo, int hi);      // a value in [lo, hi]
//   unsigned int any_unsigned();   // any unsigned value
//
// Destructors that change the router: some destinations carry a destructor
// action, which fires when a call of remove_destination, remove_default,
// set_default or clear, or the end of a routing, destroys them, and changes
// the router that made that call. The model destroys a destination when the
// last router, loose handle or routing under way that holds it lets it go,
// and runs its action there and then, so that the action's own call destroys
// and fires before the action returns. Copying, moving, assigning, swapping
// and destroying routers keep destructors silent: those must not call the
// router.
template <typename Source, typename Router = lumo::router<int>>
class model_run {
 public:
  using router = Router;
  using handle = typename router::destination_handle;
  using model = model_router<!std::is_same_v<Router, lumo::router<int>>>;

  explicit model_run(Source& source) : source_(source) {
    t_.on_visit = [](void* self, int id) { static_cast<model_run*>(self)->act(id); };
    t_.on_destroy = [](void* self, int id) { static_cast<model_run*>(self)->destroyed(id); };
    t_.context = this;
  }

  model_run(const model_run&) = delete;
  model_run& operator=(const model_run&) = delete;
  ~model_run() = default;

  // Runs one operation; returns what differs from the model, or "".
  std::string step() {
    std::string mismatch;
    switch (source_.pick(0, 18)) {
      case 0:
      case 1:
      case 2:
        add_destination();
        break;
      case 3:
        mismatch = set_default();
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
        const model taken = models_[from];
        models_[from] = model();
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
          models_[from] = model();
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
      case 11:
      case 12:
        mismatch = remove();
        break;
      case 17:
      case 18:
        mismatch = block_or_unblock();
        break;
      default:
        mismatch = distribute();
        break;
    }
    for (std::size_t s = 0; s < slots; ++s) {
      if (models_[s].added.size() > 48) {  // keep the routers small and the run fast
        *routers_[s] = router();
        models_[s] = model();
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

  // What the outermost routing under way keeps alive besides the router: the
  // default it started with, once that is replaced or removed, and, once a
  // change to the destinations needed a new slot array (any add, successful
  // removal or clear), a share of every destination it started with. When it
  // ends it lets go of the default first, then of the others in the order it
  // visits them, one at a time.
  struct routing_hold {
    const model* routed = nullptr;  // null when no routing is under way
    std::vector<int> destinations;  // in visiting order
    int fallback = none;
    bool array_replaced = false;
  };

  static constexpr std::size_t slots = 3;
  static constexpr int none = -1;  // no destination; issued ids start at 0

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

  int stop_value() {
    switch (source_.pick(0, 3)) {
      case 0:
        return always;
      case 1:
        return never;
      default:
        return source_.pick(0, 5);
    }
  }

  // Any id issued so far (present, removed or never in this router), or
  // none.
  int some_id() { return next_id_ == 0 ? none : source_.pick(-1, next_id_ - 1); }

  // Gives one destination in three a destructor action. Only destinations
  // made by top-level calls and by routings get one, so that a destructor
  // never adds a destination whose destruction would change the router
  // again, and every chain of destructors ends.
  void maybe_destructor_action(int id) {
    if (source_.pick(0, 2) != 0) {
      return;
    }
    model_action a;
    switch (source_.pick(0, 9)) {
      case 0:
      case 1:
        a.kind = model_action::add;
        break;
      case 2:
      case 3:
        a.kind = model_action::remove_other;
        break;
      case 4:
        a.kind = model_action::set_default;
        break;
      case 5:
        a.kind = model_action::remove_default;
        break;
      case 6:
        a.kind = model_action::clear;
        break;
      case 7:
        a.kind = model_action::block_other;
        break;
      case 8:
        a.kind = model_action::unblock_other;
        break;
      default:
        a.kind = model_action::nested;
        break;
    }
    a.priority = priority();
    a.value = picks_a_destination(a.kind)      ? source_.pick(0, 1000)
              : a.kind == model_action::nested ? source_.pick(0, 5)
                                               : stop_value();
    on_destroy_[id] = a;
  }

  // A new destination for a top-level add; one in three changes the router
  // when it is visited.
  model_destination fresh_destination() {
    const model_destination d{next_id_++, stop_value()};
    if (source_.pick(0, 2) == 0) {
      model_action a;
      a.kind = static_cast<model_action::kind_type>(source_.pick(model_action::add, model_action::unblock_other));
      a.priority = priority();
      a.value = picks_a_destination(a.kind) ? source_.pick(0, 1000) : stop_value();
      if (a.kind == model_action::nested || a.kind == model_action::copy_and_route) {
        a.value = source_.pick(0, 5);
      }
      actions_[d.id] = a;
    }
    maybe_destructor_action(d.id);
    return d;
  }

  static bool picks_a_destination(model_action::kind_type kind) {
    return kind == model_action::remove_other || kind == model_action::block_other ||
           kind == model_action::unblock_other;
  }

  lumo::destination_id real_id(int id) const {
    const auto it = real_ids_.find(id);
    return it == real_ids_.end() ? lumo::destination_id() : it->second;
  }

  // A destination with a destructor action is made in place, so that the
  // only destruction logged under its id is the router's; the others are, at
  // random, moved in from a temporary instead.
  void add_destination() {
    const std::size_t s = slot();
    const model_destination d = fresh_destination();
    const unsigned int p = priority();
    if (on_destroy_.count(d.id) != 0 || source_.pick(0, 1) == 0) {
      real_ids_[d.id] = routers_[s]->add_destination(std::make_unique<probe>(t_, d.id, d.stop_on), p);
    } else {
      real_ids_[d.id] = routers_[s]->add_destination(probe(t_, d.id, d.stop_on), p);
    }
    models_[s].add(p, d);
  }

  std::string set_default() {
    const std::size_t s = slot();
    const model_destination d = fresh_destination();
    std::vector<int> expected;
    expect_from_here();
    model_set_default(models_[s], d, expected);
    run_on(s);
    routers_[s]->set_default(std::make_unique<probe>(t_, d.id, d.stop_on));
    return compare_effects("set_default", expected);
  }

  std::string remove() {
    const std::size_t s = slot();
    model& m = models_[s];
    router& r = *routers_[s];
    std::vector<int> expected;
    expect_from_here();
    if (source_.pick(0, 3) == 0) {
      const bool had = model_remove_default(m, expected);
      run_on(s);
      const bool removed = r.remove_default();
      const std::string mismatch = compare_effects("remove_default", expected);
      return !mismatch.empty() || removed == had ? mismatch : describe("remove_default", removed, had);
    }
    if (source_.pick(0, 7) == 0) {
      model_clear(m, expected);
      run_on(s);
      r.clear();
      return compare_effects("clear", expected);
    }
    const int id = some_id();
    const bool expected_result = model_remove(m, id, expected);
    run_on(s);
    const bool removed = r.remove_destination(real_id(id));
    const std::string mismatch = compare_effects("remove_destination", expected);
    return !mismatch.empty() || removed == expected_result ? mismatch
                                                           : describe("remove_destination", removed, expected_result);
  }

  // Blocks or unblocks any id, or more often one that is present (for
  // unblocking, one that is blocked), in both. Nothing is destroyed.
  std::string block_or_unblock() {
    const std::size_t s = slot();
    model& m = models_[s];
    const bool unblocking = source_.pick(0, 1) == 0;
    int id = some_id();
    if (unblocking && !m.blocked.empty() && source_.pick(0, 2) != 0) {
      id = m.blocked[index(m.blocked.size())];
    } else if (!unblocking && !m.added.empty() && source_.pick(0, 2) != 0) {
      id = m.added[index(m.added.size())].second.id;
    }
    const bool expected = unblocking ? m.unblock(id) : m.block(id);
    const bool result = unblocking ? routers_[s]->unblock(real_id(id)) : routers_[s]->block(real_id(id));
    return result == expected ? "" : describe(unblocking ? "unblock" : "block", result, expected);
  }

  // ---- changes, in the model ------------------------------------------------

  // Whether a router, a loose handle or the routing under way holds `id`.
  bool held(int id) const {
    for (const model& m : models_) {
      if (m.contains(id) || (m.has_default && m.fallback.id == id)) {
        return true;
      }
    }
    for (const loose_handle& h : handles_) {
      if (h.id == id) {
        return true;
      }
    }
    return hold_.fallback == id ||
           std::find(hold_.destinations.begin(), hold_.destinations.end(), id) != hold_.destinations.end();
  }

  // A call on `m` let go of `id`: destroys it if nothing else holds it, and
  // then runs its destructor action on `m`.
  void model_release(model& m, int id, std::vector<int>& log) {
    if (held(id)) {
      return;
    }
    destroyed_.push_back(id);
    const auto it = on_destroy_.find(id);
    if (it != on_destroy_.end()) {
      const model_action a = it->second;
      model_change(m, a, id, false, log);
    }
  }

  void note_destinations_changed(const model& m) {
    if (hold_.routed == &m) {
      hold_.array_replaced = true;
    }
  }

  void model_add(model& m, unsigned int priority, const model_destination& d) {
    note_destinations_changed(m);
    m.add(priority, d);
  }

  bool model_remove(model& m, int id, std::vector<int>& log) {
    if (!m.remove(id)) {
      return false;
    }
    note_destinations_changed(m);
    model_release(m, id, log);
    return true;
  }

  void model_set_default(model& m, const model_destination& d, std::vector<int>& log) {
    const bool had = m.has_default;
    const int old = m.fallback.id;
    m.fallback = d;
    m.has_default = true;
    if (had) {
      model_release(m, old, log);
    }
  }

  bool model_remove_default(model& m, std::vector<int>& log) {
    const bool had = m.has_default;
    m.has_default = false;
    if (had) {
      model_release(m, m.fallback.id, log);
    }
    return had;
  }

  // Empties the router first, then lets go of the default, then of the
  // destinations in visiting order.
  void model_clear(model& m, std::vector<int>& log) {
    const auto order = m.order();
    const bool had_default = m.has_default;
    const int old_default = m.fallback.id;
    note_destinations_changed(m);
    m = model();
    if (had_default) {
      model_release(m, old_default, log);
    }
    for (const auto& entry : order) {
      model_release(m, entry.second.id, log);
    }
  }

  // ---- routing, in the model and for real ----------------------------------

  // Routes `element` through `m` by the rules: offered to the destinations
  // present at the start, in their order then, skipping those removed since
  // and those blocked when their turn comes, and then to the default present
  // at the start unless it has gone. An
  // outermost routing holds what it started with until it ends.
  bool model_route(model& m, int element, int depth, std::vector<int>& log) {
    const auto snapshot = m.order();
    const bool had_default = m.has_default;
    const model_destination fallback = m.fallback;
    if (depth == 1) {
      hold_.routed = &m;
      hold_.destinations.clear();
      for (const auto& entry : snapshot) {
        hold_.destinations.push_back(entry.second.id);
      }
      hold_.fallback = had_default ? fallback.id : none;
      hold_.array_replaced = false;
    }
    bool stopped = false;
    for (const auto& entry : snapshot) {
      if (!m.contains(entry.second.id) || m.is_blocked(entry.second.id)) {
        continue;
      }
      log.push_back(entry.second.id);
      model_act(m, entry.second.id, depth, log);
      if (stops(entry.second, element)) {
        stopped = true;
        break;
      }
    }
    if (!stopped && had_default && m.has_default && m.fallback.id == fallback.id) {
      log.push_back(fallback.id);
      model_act(m, fallback.id, depth, log);
    }
    if (depth == 1) {
      model_end_routing(m, log);
    }
    return stopped;
  }

  // Ends the outermost routing of `m`: lets go of what it held.
  void model_end_routing(model& m, std::vector<int>& log) {
    hold_.routed = nullptr;
    const int fallback = std::exchange(hold_.fallback, none);
    // Without a new slot array the routing kept no share of the destinations
    // it started with, so the default's destructor may destroy them.
    if (!hold_.array_replaced) {
      hold_.destinations.clear();
    }
    if (fallback != none && !(m.has_default && m.fallback.id == fallback)) {
      model_release(m, fallback, log);
    }
    while (!hold_.destinations.empty()) {
      const int id = hold_.destinations.front();
      hold_.destinations.erase(hold_.destinations.begin());
      model_release(m, id, log);
    }
  }

  void model_act(model& m, int id, int depth, std::vector<int>& log) {
    const auto it = actions_.find(id);
    if (depth != 1 || it == actions_.end()) {
      return;
    }
    const model_action a = it->second;
    model_change(m, a, id, true, log);
  }

  // Makes the change `a` of destination `self` to `m`, from a visit or
  // from its destructor. What a visit adds may get a destructor action.
  void model_change(model& m, const model_action& a, int self, bool visiting, std::vector<int>& log) {
    switch (a.kind) {
      case model_action::add: {
        const model_destination d{next_id_++, a.value};
        created_.push_back(d.id);
        if (visiting) {
          maybe_destructor_action(d.id);
        }
        model_add(m, a.priority, d);
        break;
      }
      case model_action::remove_other: {
        // One of the destinations present now, so that removals often hit
        // one that the routing under way has still to visit.
        const int target =
            m.added.empty() ? none : m.added[static_cast<std::size_t>(a.value) % m.added.size()].second.id;
        chosen_.push_back(target);
        results_.push_back(model_remove(m, target, log) ? 1 : 0);
        break;
      }
      case model_action::remove_self:
        results_.push_back(model_remove(m, self, log) ? 1 : 0);
        break;
      case model_action::set_default: {
        const model_destination d{next_id_++, a.value};
        created_.push_back(d.id);
        if (visiting) {
          maybe_destructor_action(d.id);
        }
        model_set_default(m, d, log);
        break;
      }
      case model_action::remove_default:
        results_.push_back(model_remove_default(m, log) ? 1 : 0);
        break;
      case model_action::clear:
        model_clear(m, log);
        break;
      case model_action::nested:
        results_.push_back(model_route(m, a.value, 2, log) ? 1 : 0);
        break;
      case model_action::copy_and_route: {
        model copy = m;
        results_.push_back(model_route(copy, a.value, 2, log) ? 1 : 0);
        break;
      }
      case model_action::block_other: {
        const int target =
            m.added.empty() ? none : m.added[static_cast<std::size_t>(a.value) % m.added.size()].second.id;
        chosen_.push_back(target);
        results_.push_back(m.block(target) ? 1 : 0);
        break;
      }
      case model_action::unblock_other: {
        // A blocked one, when there is one.
        const int target = !m.blocked.empty() ? m.blocked[static_cast<std::size_t>(a.value) % m.blocked.size()]
                           : m.added.empty()  ? none
                                              : m.added[static_cast<std::size_t>(a.value) % m.added.size()].second.id;
        chosen_.push_back(target);
        results_.push_back(m.unblock(target) ? 1 : 0);
        break;
      }
      case model_action::none:
        break;
    }
  }

  // The real counterpart of model_act(), called by every probe visit.
  void act(int id) {
    const auto it = actions_.find(id);
    if (depth_ != 1 || it == actions_.end()) {
      return;
    }
    change(it->second, id);
  }

  // The real counterpart of model_release()'s action, called by every probe
  // destruction.
  void destroyed(int id) {
    const auto it = on_destroy_.find(id);
    if (current_ == nullptr || it == on_destroy_.end()) {
      return;
    }
    change(it->second, id);
  }

  // The real counterpart of model_change(), on the router of the call under
  // way. Routings it makes are nested: their destinations change nothing.
  void change(const model_action& a, int self) {
    router& r = *current_;
    switch (a.kind) {
      case model_action::add: {
        const int fresh = take(created_, next_id_++);
        real_ids_[fresh] = r.add_destination(std::make_unique<probe>(t_, fresh, a.value), a.priority);
        break;
      }
      case model_action::remove_other:
        real_results_.push_back(r.remove_destination(real_id(take(chosen_, none))) ? 1 : 0);
        break;
      case model_action::remove_self:
        real_results_.push_back(r.remove_destination(real_id(self)) ? 1 : 0);
        break;
      case model_action::set_default:
        r.set_default(std::make_unique<probe>(t_, take(created_, next_id_++), a.value));
        break;
      case model_action::remove_default:
        real_results_.push_back(r.remove_default() ? 1 : 0);
        break;
      case model_action::clear:
        r.clear();
        break;
      case model_action::nested: {
        const int outer = std::exchange(depth_, 2);
        real_results_.push_back(r.distribute(a.value) ? 1 : 0);
        depth_ = outer;
        break;
      }
      case model_action::copy_and_route: {
        router copy(r);
        const int outer = std::exchange(depth_, 2);
        real_results_.push_back(copy.distribute(a.value) ? 1 : 0);
        depth_ = outer;
        break;
      }
      case model_action::block_other:
        real_results_.push_back(r.block(real_id(take(chosen_, none))) ? 1 : 0);
        break;
      case model_action::unblock_other:
        real_results_.push_back(r.unblock(real_id(take(chosen_, none))) ? 1 : 0);
        break;
      case model_action::none:
        break;
    }
  }

  // The next of the model's choices made while routing, or `otherwise` when
  // the real routing asks for more than the model made (the logs will then
  // differ).
  static int take(std::deque<int>& choices, int otherwise) {
    if (choices.empty()) {
      return otherwise;
    }
    const int id = choices.front();
    choices.pop_front();
    return id;
  }

  // Starts recording what the model expects of one call.
  void expect_from_here() {
    created_.clear();
    chosen_.clear();
    results_.clear();
    destroyed_.clear();
  }

  // Starts the real call on router `s`, whose destinations' destructors may
  // now change it.
  void run_on(std::size_t s) {
    t_.visits.clear();
    t_.destructions.clear();
    real_results_.clear();
    current_ = routers_[s].get();
  }

  // Ends the real call and compares what it did with what the model
  // expected: visits (of routings made from inside included), results of
  // changes made from inside, and destructions.
  std::string compare_effects(const std::string& call, const std::vector<int>& expected_visits) {
    current_ = nullptr;
    if (t_.visits != expected_visits) {
      return describe("visits during " + call, join(t_.visits), join(expected_visits));
    }
    if (real_results_ != results_) {
      return describe("results of changes during " + call, join(real_results_), join(results_));
    }
    if (t_.destructions != destroyed_) {
      return describe("destructions during " + call, join(t_.destructions), join(destroyed_));
    }
    return "";
  }

  std::string distribute() {
    const std::size_t s = slot();
    const int element = source_.pick(0, 5);
    std::vector<int> expected;
    expect_from_here();
    const bool model_stopped = model_route(models_[s], element, 1, expected);

    run_on(s);
    depth_ = 1;
    bool stopped = false;
    if (source_.pick(0, 1) == 0) {
      stopped = routers_[s]->distribute(element);
    } else {
      const int* it = &element;
      stopped = routers_[s]->distribute(it);
    }
    depth_ = 0;
    const std::string mismatch = compare_effects("routing " + std::to_string(element), expected);
    return !mismatch.empty() || stopped == model_stopped ? mismatch
                                                         : describe("distribute's result", stopped, model_stopped);
  }

  void handle_operation() {
    const int op = handles_.empty() ? 0 : source_.pick(0, 3);
    if (op == 0 && handles_.size() < 8) {
      const int id = next_id_++;
      const unsigned int p = priority();
      handles_.push_back({std::make_unique<handle>(new probe(t_, id), p), id, p});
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

  std::string check() {
    std::set<int> live;
    for (const model& m : models_) {
      for (const auto& entry : m.added) {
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
      if (routers_[s]->size() != models_[s].added.size() || routers_[s]->has_default() != models_[s].has_default) {
        return describe("size of router " + std::to_string(s), routers_[s]->size(), models_[s].added.size());
      }
      for (const auto& entry : models_[s].added) {
        const int id = entry.second.id;
        if (!routers_[s]->contains(real_id(id)) || routers_[s]->blocked(real_id(id)) != models_[s].is_blocked(id)) {
          return describe("whether router " + std::to_string(s) + " holds and blocks " + std::to_string(id),
                          routers_[s]->blocked(real_id(id)), models_[s].is_blocked(id));
        }
      }
    }
    // The order, seen by routing an element that only the destinations that
    // stop everything stop, without the changes that destinations make.
    const std::size_t s = slot();
    const int other = some_id();
    if (routers_[s]->contains(real_id(other)) != models_[s].contains(other)) {
      return describe("whether router " + std::to_string(s) + " holds " + std::to_string(other),
                      routers_[s]->contains(real_id(other)), models_[s].contains(other));
    }
    std::vector<int> expected;
    bool stopped = false;
    for (const auto& entry : models_[s].order()) {
      if (models_[s].is_blocked(entry.second.id)) {
        continue;
      }
      expected.push_back(entry.second.id);
      if (entry.second.stop_on == always) {
        stopped = true;
        break;
      }
    }
    if (!stopped && models_[s].has_default) {
      expected.push_back(models_[s].fallback.id);
    }
    t_.visits.clear();
    depth_ = 2;
    routers_[s]->distribute(-1);
    depth_ = 0;
    return t_.visits == expected ? ""
                                 : describe("order of router " + std::to_string(s), join(t_.visits), join(expected));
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
  std::vector<model> models_ = std::vector<model>(slots);
  std::vector<loose_handle> handles_;
  std::unordered_map<int, model_action> actions_;     // what destinations do when visited
  std::unordered_map<int, model_action> on_destroy_;  // what destinations do when destroyed
  std::unordered_map<int, lumo::destination_id> real_ids_;
  routing_hold hold_;
  std::deque<int> created_;        // ids the model gave destinations created from inside, in order
  std::deque<int> chosen_;         // ids the model removed from inside, in order
  std::vector<int> results_;       // the model's results of changes made from inside
  std::vector<int> real_results_;  // the same, for real
  std::vector<int> destroyed_;     // ids the model destroyed during the call, in order
  router* current_ = nullptr;      // the router whose call is under way; null keeps destructors silent
  int depth_ = 0;                  // 1 in an outermost routing, 2 in a nested one
};

}  // namespace lumo_test

#endif  // LUMO_TESTS_ROUTER_MODEL_HPP
