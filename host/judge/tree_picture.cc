/*
 * Turns a run's process records into a picture in two steps that the caller joins. tree_dot sorts
 * the records into levels with TreeShape, finds how many levels fit, and writes a node per drawn
 * process, plus a fold node for whatever hangs below the last drawn level. render_svg then writes
 * that text to a temporary file, runs the dot program on it and waits for it to end. Text from the
 * run passes through escaped() before it enters a label.
 */
#include "tree_picture.h"

#include <report.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

extern char **environ;

namespace vorlan::judge {
namespace {

constexpr std::size_t longest_label_line = 44;

// Text inside a double-quoted DOT string, which dot reads as UTF-8; "\n" in
// the result breaks the line.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : utf8_text(std::string(text))) {
    if (c == '"' || c == '\\')
      out += {'\\', c};
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      out += '?';
    else
      out += c;
  }
  return out;
}

// Counts bytes, the three dots included: a text of 50 bytes keeps its first 41 and ends at 44. It
// must run before escaped(), since a later cut could split a backslash from the character it
// protects.
std::string shortened(std::string text) {
  if (text.size() > longest_label_line) text = text.substr(0, longest_label_line - 3) + "...";
  return text;
}

std::string duration_text(double seconds) {
  char text[32];
  if (seconds < 1)
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1000);
  else
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// A record whose end lies before its start counts as zero, so no label shows a negative time.
double lifetime(const ProcessRecord &record) { return std::max(0.0, record.end - record.start); }

std::string ending_text(const ProcessRecord &record) {
  switch (record.ending) {
    case Ending::exit: return "exit " + std::to_string(record.status);
    case Ending::fault: return "fault" + (record.fault.empty() ? "" : ": " + record.fault);
    default: return ending_name(record.ending);
  }
}

const char *fill_colour(const ProcessRecord &record) {
  if (record.ending == Ending::exit) return record.status == 0 ? "#c8e6c9" : "#ffe0b2";
  if (record.ending == Ending::fault) return "#ef9a9a";
  return "#e0e0e0";
}

// The tree as levels and child lists. It holds pointers into the vector given to the constructor,
// so that vector must outlive it and must not be resized meanwhile.
class TreeShape {
 public:
  explicit TreeShape(const std::vector<ProcessRecord> &processes) {
    // All pids are entered before any parent is looked up, so a child may come before its parent
    // in the list.
    for (const ProcessRecord &record : processes) by_pid_[record.pid] = &record;
    std::vector<const ProcessRecord *> top;
    for (const ProcessRecord &record : processes) {
      if (by_pid_.contains(record.parent))
        children_[record.parent].push_back(&record);
      else
        top.push_back(&record);
    }
    for (auto level = top; !level.empty(); level = next_level(level)) levels_.push_back(level);
  }

  const std::vector<std::vector<const ProcessRecord *>> &levels() const { return levels_; }

  const std::vector<const ProcessRecord *> &children(int pid) const {
    // One shared empty list lets a childless pid be answered by reference, without adding an entry
    // to the map.
    static const std::vector<const ProcessRecord *> none;
    auto found = children_.find(pid);
    return found == children_.end() ? none : found->second;
  }

  // Everything below RECORD, RECORD itself not included.
  std::vector<const ProcessRecord *> descendants(const ProcessRecord &record) const {
    std::vector<const ProcessRecord *> found;
    // A copy, because the loop uses it up as a stack. The order that results follows no level,
    // which is enough for fold_node's sums.
    std::vector<const ProcessRecord *> pending = children(record.pid);
    while (!pending.empty()) {
      const ProcessRecord *next = pending.back();
      pending.pop_back();
      found.push_back(next);
      const auto &below = children(next->pid);
      pending.insert(pending.end(), below.begin(), below.end());
    }
    return found;
  }

  // How many levels fit in MOST_NODES, counting one fold node for each
  // process of the last level drawn that has children.
  std::size_t levels_that_fit(std::size_t most_nodes) const {
    // With levels of 1, 3 and 9 processes, all of the first two having children, and room for 10
    // nodes: the first level needs 1 + 1, the second 4 + 3 = 7, the third 13, so 2 levels fit.
    std::size_t drawn = 0, fitting = levels_.empty() ? 0 : 1;  // the first level at least, if any
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
      drawn += levels_[depth].size();
      std::size_t folds = 0;
      if (depth + 1 < levels_.size())
        for (const ProcessRecord *record : levels_[depth]) folds += children(record->pid).empty() ? 0 : 1;
      // Each fold stands for at least one process of the next level, so the total never falls with
      // depth and the first overflow can end the search.
      if (drawn + folds > most_nodes) break;
      fitting = depth + 1;
    }
    return fitting;
  }

 private:
  std::vector<const ProcessRecord *> next_level(const std::vector<const ProcessRecord *> &level) const {
    std::vector<const ProcessRecord *> next;
    for (const ProcessRecord *record : level) {
      const auto &below = children(record->pid);
      next.insert(next.end(), below.begin(), below.end());
    }
    return next;
  }

  std::map<int, const ProcessRecord *> by_pid_;
  std::map<int, std::vector<const ProcessRecord *>> children_;
  std::vector<std::vector<const ProcessRecord *>> levels_;
};

std::string process_node(const ProcessRecord &record) {
  // The line breaks between the parts are written outside escaped(), which would double their
  // backslashes and make them show as text.
  return "  p" + std::to_string(record.pid) + " [label=\"pid " + std::to_string(record.pid) +
         "   " + escaped(ending_text(record)) + "\\n" + escaped(shortened(record.command_line)) +
         "\\nlived " + duration_text(lifetime(record)) + "\", fillcolor=\"" + fill_colour(record) +
         "\"];\n";
}

// One node standing for every process below RECORD.
std::string fold_node(const ProcessRecord &record, const std::vector<const ProcessRecord *> &below) {
  std::map<std::string, std::size_t> endings;
  // BELOW must not be empty; tree_dot folds only records that have children.
  double shortest = lifetime(*below.front()), longest = shortest;
  for (const ProcessRecord *process : below) {
    // Equal endings are summed under their text, giving a line such as "exit 0 x12, exit 1 x3".
    endings[ending_text(*process)]++;
    shortest = std::min(shortest, lifetime(*process));
    longest = std::max(longest, lifetime(*process));
  }
  std::string endings_text;
  for (const auto &[ending, count] : endings)
    endings_text += (endings_text.empty() ? "" : ", ") + ending + " x" + std::to_string(count);
  // The letter keeps this node apart from the process's own, which has the same number after a
  // "p".
  const std::string id = "f" + std::to_string(record.pid);
  return "  " + id + " [label=\"" + std::to_string(below.size()) + " more processes\\n" +
         escaped(endings_text) + "\\nlived " + duration_text(shortest) + " to " +
         duration_text(longest) + "\", style=\"dashed\"];\n  p" + std::to_string(record.pid) +
         " -> " + id + " [style=dashed];\n";
}

}  // namespace

std::string tree_dot(const std::vector<ProcessRecord> &processes, const std::string &title,
                     std::size_t most_nodes) {
  const TreeShape shape(processes);
  std::string dot =
      "digraph tree {\n"
      "  label=\"" + escaped(title) + "\"; labelloc=t; fontname=\"DejaVu Sans\";\n"
      "  rankdir=LR; nodesep=0.08; ranksep=0.4;\n"
      "  node [shape=box, style=\"rounded,filled\", fontname=\"DejaVu Sans\", fontsize=9];\n"
      "  edge [arrowsize=0.5];\n";
  const std::size_t drawn = shape.levels_that_fit(most_nodes);
  for (std::size_t depth = 0; depth < drawn; ++depth) {
    for (const ProcessRecord *record : shape.levels()[depth]) {
      dot += process_node(*record);
      // No edge on the first level: the parent has no record there, and dot would draw a bare node
      // for a name it meets only in an edge.
      if (depth > 0) dot += "  p" + std::to_string(record->parent) + " -> p" + std::to_string(record->pid) + ";\n";
      if (depth + 1 == drawn && !shape.children(record->pid).empty())
        dot += fold_node(*record, shape.descendants(*record));
    }
  }
  return dot + "}\n";
}

void render_svg(const std::string &dot, const std::filesystem::path &svg) {
  // dot reads its input from a file of its own, so that nothing here can
  // block on a pipe that dot has stopped reading.
  const std::filesystem::path input = svg.string() + ".dot";
  {
    std::ofstream file(input, std::ios::binary);
    file << dot;
    if (!file.flush()) throw std::runtime_error("cannot write " + input.string());
  }
  const std::string output = svg.string(), source = input.string();
  // The pointers reach into the two strings above, which must stay unchanged until the spawn has
  // returned. The list ends with a null pointer, as exec needs.
  std::vector<char *> argv = {const_cast<char *>("dot"), const_cast<char *>("-Tsvg"),
                              const_cast<char *>("-o"), const_cast<char *>(output.c_str()),
                              const_cast<char *>(source.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp looks dot up in PATH and returns the error number itself instead of setting
  // errno, hence strerror(failed) below.
  const int failed = posix_spawnp(&pid, "dot", nullptr, nullptr, argv.data(), environ);
  int status = 0;
  if (failed == 0)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  // Removed before either throw below, so that a failed drawing does not leave the input file
  // behind.
  std::filesystem::remove(input);
  if (failed != 0) throw std::runtime_error(std::string("cannot run Graphviz dot: ") + std::strerror(failed));
  // A dot that was killed by a signal counts as failed too, as it has no exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("Graphviz dot failed to draw " + output);
}

std::filesystem::path picture_path(const std::filesystem::path &report) {
  std::filesystem::path svg = report;
  // The last extension is replaced, or added if there is none: "run.json" gives "run.svg".
  return svg.replace_extension(".svg");
}

}  // namespace vorlan::judge
