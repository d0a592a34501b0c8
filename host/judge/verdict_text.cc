/*
 * Lays out a finished Verdict as text and judges nothing itself. print_verdict turns both tallies
 * into strings through the helpers, and row() sets each pair side by side and marks it when the
 * strings differ. The closing GOOD or BAD rests on the verdict's list of differences, not on those
 * marks.
 */
#include "verdict_text.h"

#include <iomanip>
#include <limits>

namespace vorlan::judge {
namespace {

// The count, and the pids of a few when they are known.
std::string pids_text(const std::vector<int> &pids, bool known) {
  std::string text = std::to_string(pids.size());
  // Up to four pids are listed, as in "3 (pid 5 7 9)"; beyond that, or with the writers unknown,
  // the count stands alone.
  if (!known || pids.empty() || pids.size() > 4) return text;
  text += " (pid";
  for (int pid : pids) text += " " + std::to_string(pid);
  return text + ")";
}

std::string statuses_text(const std::map<std::int32_t, std::size_t> &statuses) {
  std::string text;
  // The map runs in order of status, so equal tallies give equal texts and row() can compare them
  // as strings.
  for (const auto &[status, count] : statuses)
    text += (text.empty() ? "" : "  ") + std::to_string(status) + " x" + std::to_string(count);
  return text.empty() ? "none" : text;
}

void row(std::ostream &out, const std::string &name, const std::string &expected,
         const std::string &seen, bool compared = true) {
  // setw pads but never cuts, so a long expected text pushes the seen one to the right. COMPARED
  // is false for the heading, whose two words would otherwise be marked as differing.
  out << "  " << std::left << std::setw(20) << name << std::setw(22) << expected << seen
      << (compared && expected != seen ? "   <- differs" : "") << "\n";
}

// N(d) saturates at the largest 64-bit value, long before d reaches 100.
std::string tree_size_text(std::uint64_t size) {
  return size == std::numeric_limits<std::uint64_t>::max() ? "more than 1.8e19" : std::to_string(size);
}

std::string words_text(const std::vector<std::string> &words) {
  std::string text = "treespawner";
  for (const std::string &word : words) text += " " + word;
  return text;
}

}  // namespace

void print_verdict(std::ostream &out, const Verdict &verdict, std::size_t most_differences) {
  const Tally &expected = verdict.expected, &seen = verdict.seen;
  out << words_text(verdict.words);
  if (verdict.full_tree) out << "   (full tree: " << tree_size_text(*verdict.full_tree) << " processes)";
  out << "\n";
  row(out, "", "expected", "seen", false);
  row(out, "processes", std::to_string(expected.processes), std::to_string(seen.processes));
  row(out, "\"+\" on the console", std::to_string(expected.plus), std::to_string(seen.plus));
  const bool known = verdict.writers_known;
  row(out, "YOU HAVE FAILED", pids_text(expected.failure_messages, known),
      pids_text(seen.failure_messages, known));
  row(out, "usage message", pids_text(expected.usage_messages, known), pids_text(seen.usage_messages, known));
  row(out, "MAX_SPAWN message", pids_text(expected.max_spawn_messages, known),
      pids_text(seen.max_spawn_messages, known));
  row(out, "exit statuses", statuses_text(expected.statuses), statuses_text(seen.statuses));
  const KernelAnswers &kernel = verdict.kernel;
  out << "  kernel answered " << kernel.execs << " exec (" << kernel.failed_execs << " failed), "
      << kernel.waits << " wait (" << kernel.failed_waits << " failed)\n";
  if (!verdict.writers_known)
    out << "  writes judged by the console alone: the processes wrote it themselves, untraced\n";

  if (verdict.good()) {
    out << "GOOD: every process did what the rules say, given the kernel's answers.\n";
    return;
  }
  out << "differences:\n";
  std::size_t shown = 0;
  for (const Difference &difference : verdict.differences) {
    // Tested before printing: with a limit of 20 and 23 differences, 20 are shown and then "...
    // and 3 more", while exactly 20 get no such line.
    if (shown++ == most_differences) {
      out << "  ... and " << verdict.differences.size() - most_differences << " more\n";
      break;
    }
    out << "  " << (difference.pid ? "pid " + std::to_string(difference.pid) : "run") << ": "
        << difference.what << ": expected " << difference.expected << ", seen " << difference.seen
        << "\n";
  }
  // The total counts the differences left out above as well.
  out << "BAD: " << verdict.differences.size() << " difference"
      << (verdict.differences.size() == 1 ? "" : "s") << " from what the rules say.\n";
}

}  // namespace vorlan::judge
