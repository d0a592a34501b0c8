// Random conversion specifications through snprintf: their bounds under
// the host (fmt_fuzz.cc), and their bytes against the C library's snprintf
// (fmt_vs_c.cc, native).  The seed is new on every run and printed; set
// VORLAN_FUZZ_SEED to replay one, VORLAN_FUZZ_CASES to run more or fewer.

#include <gtest/gtest.h>
#include <harness.h>

#include "../utility/tool_run.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace {

using vorlan::testing::program;
using vorlan::testing::root;

std::uint32_t seed_for_run() {
  if (const char *fixed = std::getenv("VORLAN_FUZZ_SEED"))
    return static_cast<std::uint32_t>(std::stoul(fixed));
  return std::random_device{}();
}

std::string case_count() {
  const char *cases = std::getenv("VORLAN_FUZZ_CASES");
  return cases ? cases : "30000";
}

TEST(FormatFuzz, RandomSpecificationsStayInBounds) {
  const std::uint32_t seed = seed_for_run();
  const std::string cases = case_count();
  std::cout << "fmt_fuzz seed " << seed << " (VORLAN_FUZZ_SEED=" << seed
            << " replays it; build/bin/fmt_fuzz " << seed << " " << cases
            << " trace shows the case that crashes)\n";
  RecordProperty("seed", std::to_string(seed));

  auto result = vorlan::run(program("fmt_fuzz", {std::to_string(seed), cases}));
  ASSERT_EQ(result.error, "");
  ASSERT_FALSE(result.processes.empty());
  EXPECT_EQ(root(result).ending, vorlan::Ending::exit) << root(result).fault;
  EXPECT_EQ(root(result).status, 0);
  EXPECT_EQ(result.console,
            "fmt_fuzz: seed " + std::to_string(seed) + ", " + cases + " cases, 0 failures\n");
}

TEST(FormatFuzz, StandardConversionsMatchTheCLibrary) {
  const std::uint32_t seed = seed_for_run();
  const std::string cases = case_count();
  std::cout << "fmt_vs_c seed " << seed << " (VORLAN_FUZZ_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));

  const auto result = vorlan::testing::run_tool(VORLAN_FMT_VS_C, {std::to_string(seed), cases});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "fmt_vs_c: seed " + std::to_string(seed) + ", " + cases + " cases, 0 failures\n");
}

}  // namespace
