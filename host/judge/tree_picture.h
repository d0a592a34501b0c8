// A picture of the process tree that grew: processes by parent, each with how
// it ended and how long it lived, laid out by Graphviz.
#pragma once

#include <run.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorlan::judge {

// The tree in Graphviz's language.  Above MOST_NODES processes, whole levels
// of the tree from the deepest up are folded: each process of the last level
// drawn gets one node that sums up everything below it.
std::string tree_dot(const std::vector<ProcessRecord> &processes, const std::string &title,
                     std::size_t most_nodes = 400);

// Lays out DOT with Graphviz's dot and writes the picture as SVG to SVG.
// Throws std::runtime_error when dot cannot be run or fails.
void render_svg(const std::string &dot, const std::filesystem::path &svg);

// The SVG file that goes with a report: the report's name with .svg.
std::filesystem::path picture_path(const std::filesystem::path &report);

}  // namespace vorlan::judge
