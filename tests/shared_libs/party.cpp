// One party of the shared-library tests, compiled once into each with
// LUMO_TEST_PARTY naming its entry point and LUMO_TEST_PARTY_NAME its name.

#include "party.hpp"

#include <memory>
#include <vector>

namespace {

template <typename R>
lumo_test::operations<R> operations_here() {
  return {[] { return std::make_unique<R>(); },
          [](R& r, int tag, std::vector<int>* seen) {
            return r.add_destination([tag, seen](const int&) { seen->push_back(tag); }, 1);
          },
          [](R& r, lumo::destination_id id) { return r.remove_destination(id); },
          [](R& r, int element) { return r.distribute(element); }};
}

}  // namespace

const lumo_test::party* LUMO_TEST_PARTY() {
  static const lumo_test::party here{
      LUMO_TEST_PARTY_NAME,
      operations_here<lumo::router<int>>(),
      operations_here<lumo::ordered_router<int>>(),
      operations_here<lumo::concurrent_router<int>>(),
      [](lumo::concurrent_router<int>& r, lumo_test::handshake& s) {
        return r.add_destination(lumo_test::blocking(s), 1);
      },
  };
  return &here;
}
