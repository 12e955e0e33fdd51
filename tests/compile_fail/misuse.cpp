// Each case is a misuse that must fail to compile with one readable
// static_assert; tests/CMakeLists.txt compiles the file once per case, with
// the case's name defined.

#include <lumo/concurrent_router.hpp>
#include <lumo/ordered_router.hpp>
#include <lumo/router.hpp>
#include <lumo/subscription.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Has a distribute method, but neither derives from lumo::destination<int> nor has a call
// operator.
struct not_a_destination {
  bool distribute(const int&) { return true; }  // looks like one, is not callable
};

// Move-only because of its unique_ptr member. The cases pass it as an lvalue and also hold it in a
// unique_ptr.
struct not_copyable : lumo::destination<int> {
  std::unique_ptr<int> state;
  bool distribute(const int&) override { return false; }
};

// Overrides nothing of lumo::destination<int>. The case passes it by reference.
struct abstract_filter : lumo::destination<int> {};

// Neither copyable nor movable, as a class holding an atomic or a mutex is.
struct pinned : lumo::destination<int> {
  pinned() = default;
  pinned(const pinned&) = delete;
  pinned& operator=(const pinned&) = delete;
  bool distribute(const int&) override { return false; }
};

// The callable counterpart of pinned: its signature is right, but it is neither copyable nor
// movable.
struct pinned_callable {
  pinned_callable() = default;
  pinned_callable(const pinned_callable&) = delete;
  pinned_callable& operator=(const pinned_callable&) = delete;
  bool operator()(const int&) const { return false; }
};

struct returns_text {
  std::string operator()(const int&) const { return "yes"; }
};

// Converts to bool only explicitly, so a callable returning it does not return bool.
struct verdict {
  explicit operator bool() const { return true; }
};

struct returns_verdict {
  verdict operator()(const int&) const { return {}; }
};

// Returns a pointer, which converts to bool but is not bool.
const int* find_in_table(const int&) { return nullptr; }

// Ends a range of C strings at the first null pointer.
struct null_text {
  // Only != is defined. That is enough for texts and null_text{} to form a range that ends at the
  // null pointer.
  friend bool operator!=(const char* const* p, null_text) { return *p != nullptr; }
};

// Has an end that nothing compares with.
struct unrelated_end {};

}  // namespace

// Compiled once per case. Only the block of the defined LUMO_CASE_ macro adds code.
void misuse(abstract_filter& filter) {
  lumo::router<int> r;
  lumo::router<std::string> words;
  lumo::ordered_router<int> ordered;
  lumo::concurrent_router<int> shared;
  // The casts keep the routers and the parameter used in cases that name none of them.
  static_cast<void>(r);
  static_cast<void>(words);
  static_cast<void>(ordered);
  static_cast<void>(shared);
  static_cast<void>(filter);
#if defined(LUMO_CASE_not_a_destination)
  r.add_destination(not_a_destination{}, lumo::normal_priority);
#elif defined(LUMO_CASE_callable_returning_text)
  ordered.add_destination(returns_text{}, lumo::normal_priority);
#elif defined(LUMO_CASE_callable_returning_int)
  // printf returns int, so this lambda returns int rather than bool.
  words.add_destination([](const std::string& s) { return std::printf("%s\n", s.c_str()); }, 2);
#elif defined(LUMO_CASE_callable_returning_pointer)
  r.set_default(&find_in_table);
#elif defined(LUMO_CASE_callable_returning_class_with_operator_bool)
  ordered.add_destination(returns_verdict{}, lumo::normal_priority);
#elif defined(LUMO_CASE_callable_returning_optional_bool)
  // std::optional<bool> is not bool either.
  shared.add_destination([](const int& e) { return e > 0 ? std::optional<bool>(true) : std::nullopt; }, 1);
#elif defined(LUMO_CASE_function_returning_int)
  // A std::function whose result is int, given as the concurrent router's default.
  shared.set_default(std::function<int(const int&)>([](const int& e) { return e; }));
#elif defined(LUMO_CASE_copy_of_move_only)
  not_copyable d;
  // `d` is an lvalue of a move-only type, so the router would need a copy.
  r.set_default(d);
#elif defined(LUMO_CASE_pinned_destination)
  r.add_destination(pinned{}, lumo::normal_priority);
#elif defined(LUMO_CASE_pinned_callable)
  r.add_destination(pinned_callable{}, lumo::normal_priority);
#elif defined(LUMO_CASE_copy_of_abstract)
  // `filter` is a reference to abstract_filter, which overrides nothing.
  r.add_destination(filter, lumo::normal_priority);
#elif defined(LUMO_CASE_unique_ptr_lvalue)
  auto owned = std::make_unique<not_copyable>();
  // An lvalue unique_ptr, which cannot be copied.
  r.add_destination(owned, lumo::normal_priority);
#elif defined(LUMO_CASE_iterator_of_other_type)
  std::vector<int> numbers{1, 2, 3};
  // An iterator over int, given to a router of std::string.
  words.distribute(numbers.begin());
#elif defined(LUMO_CASE_iterator_needing_conversion)
  std::vector<double> values{2.7};
  // Each double would have to be converted to the router's int.
  r.distribute(values.begin());
#elif defined(LUMO_CASE_range_of_c_strings)
  const char* texts[] = {"fire", "rain"};
  // Each const char* would have to become a std::string.
  words.distribute(texts, texts + 2);
#elif defined(LUMO_CASE_range_of_c_strings_to_a_sentinel)
  const char* texts[] = {"fire", "rain", nullptr};
  shared.distribute(texts, null_text{});
#elif defined(LUMO_CASE_range_without_an_end_test)
  std::vector<int> numbers{1, 2, 3};
  // unrelated_end has no comparison with the vector's iterator, so the range has no end test.
  ordered.distribute(numbers.begin(), unrelated_end{});
#elif defined(LUMO_CASE_own_id_callable_returning_int)
  // The form that takes the destination's own id, here returning int.
  r.add_destination([](lumo::destination_id self, const int&) { return static_cast<int>(self.value()); }, 1);
#elif defined(LUMO_CASE_own_id_callable_as_default)
  // The own-id form, given as a default.
  shared.set_default([](lumo::destination_id, const int&) { return false; });
#elif defined(LUMO_CASE_subscription_of_a_const_router)
  const lumo::router<int>& view = r;
  // A subscription made from a const router.
  const lumo::subscription s(view, lumo::destination_id());
#elif defined(LUMO_CASE_subscribe_to_something_else)
  std::vector<int> sink;
  // subscribe given a vector in place of a router.
  const lumo::subscription s = lumo::subscribe(
      sink, [](const int&) {}, 1);
#endif
}
