// The picture of a grown tree: one box for each process and one arrow from
// each parent, or, for a big tree, boxes that sum up what lies below.
#include "spawn_support.h"

#include <tree_picture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vorlan::testing {
namespace {

class TreePicture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new RunResult(run(spawner({"x", "3", "1"}))); }
  static void TearDownTestSuite() { delete tree_; }
  static RunResult *tree_;
};

RunResult *TreePicture::tree_ = nullptr;

TEST_F(TreePicture, DrawsEveryProcessAndEveryParentLink) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tree-picture-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto svg = judge::picture_path(dir / "report.json");
  ASSERT_EQ(svg, dir / "report.svg");

  judge::render_svg(judge::tree_dot(tree_->processes, "treespawner x 3 1"), svg);
  std::ifstream file(svg);
  const std::string picture{std::istreambuf_iterator<char>(file), {}};
  std::filesystem::remove_all(dir);

  EXPECT_EQ(count_of(picture, "class=\"node\""), 16u);
  EXPECT_EQ(count_of(picture, "class=\"edge\""), 15u);
  for (const ProcessRecord &process : tree_->processes) {
    EXPECT_NE(picture.find("<title>p" + std::to_string(process.pid) + "</title>"), std::string::npos);
    if (process.parent) {
      EXPECT_NE(picture.find("<title>p" + std::to_string(process.parent) + "&#45;&gt;p" +
                             std::to_string(process.pid) + "</title>"),
                std::string::npos);
    }
  }
  EXPECT_NE(picture.find("exit 0"), std::string::npos);
}

// Depth 3 has levels of 1, 3, 6 and 6 processes.  Ten boxes hold the root,
// its three children and a box for what lies below each child (4 each).
TEST_F(TreePicture, FoldsWhatDoesNotFit) {
  const std::string dot = judge::tree_dot(tree_->processes, "treespawner x 3 1", 10);
  EXPECT_EQ(count_of(dot, "[label=\"pid "), 4u);
  EXPECT_EQ(count_of(dot, "[label=\"4 more processes\\nexit 0 x4"), 3u);
  EXPECT_EQ(count_of(dot, " -> "), 6u);
  EXPECT_EQ(judge::tree_dot(tree_->processes, "", 16), judge::tree_dot(tree_->processes, ""));
}

// A run that could not start has no process: the picture is its title alone.
TEST(TreePictureOfNothing, IsATitleWithoutBoxes) {
  const std::string dot = judge::tree_dot({}, "treespawner x 3 1");
  EXPECT_NE(dot.find("digraph tree {"), std::string::npos);
  EXPECT_EQ(count_of(dot, "[label=\"pid "), 0u);
}

}  // namespace
}  // namespace vorlan::testing
