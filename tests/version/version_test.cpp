// The version macros, seen through the header users include, agree with
// each other and with the version the build gave the CMake project.

#include <gtest/gtest.h>

#include <lumo/router.hpp>

#include <string>

static_assert(LUMO_VERSION == LUMO_VERSION_MAJOR * 10000 + LUMO_VERSION_MINOR * 100 + LUMO_VERSION_PATCH,
              "LUMO_VERSION must be major * 10000 + minor * 100 + patch");

TEST(version, header_agrees_with_the_project) {
  const std::string header = std::to_string(LUMO_VERSION_MAJOR) + "." + std::to_string(LUMO_VERSION_MINOR) + "." +
                             std::to_string(LUMO_VERSION_PATCH);
  EXPECT_EQ(header, LUMO_PROJECT_VERSION);
}
