// The parties of a test program linked with both libraries.

#include <array>

#include "party.hpp"

const std::array<const lumo_test::party*, 3>& lumo_test::parties() {
  static const std::array<const party*, 3> linked{lumo_test_party_program(), lumo_test_party_a(), lumo_test_party_b()};
  return linked;
}
