// The kit's version, as each of its commands prints it for --version.
#pragma once

#ifndef VORLAN_VERSION
#error "VORLAN_VERSION comes from the build: the project's VERSION in the top CMakeLists.txt"
#endif

namespace vorlan {

inline constexpr const char version_line[] = "vorlan " VORLAN_VERSION;

}  // namespace vorlan
