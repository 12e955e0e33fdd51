// SPDX-License-Identifier: MIT
// lumo: route the elements of a sequence to prioritised destinations.
//
// The library's version. This header is the one place the version is
// written: the build reads it for the CMake package, lumo.pc and the Debian
// package.

#ifndef LUMO_VERSION_HPP
#define LUMO_VERSION_HPP

#define LUMO_VERSION_MAJOR 1
#define LUMO_VERSION_MINOR 1
#define LUMO_VERSION_PATCH 0

// One integer that compares in version order: major * 10000 + minor * 100 +
// patch, so 1.1.0 is 10100.
//
//   #if LUMO_VERSION >= 10100
//     r.remove_destination(id);
//   #endif
#define LUMO_VERSION (LUMO_VERSION_MAJOR * 10000 + LUMO_VERSION_MINOR * 100 + LUMO_VERSION_PATCH)

#endif  // LUMO_VERSION_HPP
