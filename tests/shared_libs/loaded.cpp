// The parties of a test program that loads both libraries with
// dlopen(RTLD_LOCAL), as plugins are often loaded: neither library sees what
// the other defines, nor what the program defines unless it exports it.
// LUMO_TEST_LIBRARY_A and LUMO_TEST_LIBRARY_B are their paths.

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "party.hpp"

namespace {

const lumo_test::party* load(const char* path, const char* entry) {
  // Never closed: the routers and destinations they make may outlive any
  // point at which closing them would be safe.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  void* found = library != nullptr ? dlsym(library, entry) : nullptr;
  if (found == nullptr) {
    std::fprintf(stderr, "cannot load %s from %s: %s\n", entry, path, dlerror());
    std::abort();
  }
  return reinterpret_cast<const lumo_test::party* (*)()>(found)();
}

}  // namespace

const std::array<const lumo_test::party*, 3>& lumo_test::parties() {
  static const std::array<const party*, 3> loaded{lumo_test_party_program(),
                                                  load(LUMO_TEST_LIBRARY_A, "lumo_test_party_a"),
                                                  load(LUMO_TEST_LIBRARY_B, "lumo_test_party_b")};
  return loaded;
}
