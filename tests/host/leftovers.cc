#include "leftovers.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace vorlan::testing {

static bool lies_in(const std::string &path, const std::string &dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Whether a line of the maps file PROC_DIR/maps names a file in DIR, or the
// host's copy of one (a memfd named for its path).
static bool maps_a_file_in(const std::filesystem::path &proc_dir, const std::string &dir) {
  static const std::string copy = "/memfd:";
  std::ifstream maps(proc_dir / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::size_t path = line.find('/');
    if (path != std::string::npos && line.compare(path, copy.size(), copy) == 0) path += copy.size();
    if (path != std::string::npos && lies_in(line.substr(path), dir)) return true;
  }
  return false;
}

std::vector<pid_t> processes_running_from(const std::filesystem::path &dir) {
  const std::string prefix = std::filesystem::weakly_canonical(dir).string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end while we look: its maps then read as empty.
    if (maps_a_file_in(entry.path(), prefix)) found.push_back(std::atoi(name.c_str()));
  }
  return found;
}

bool wait_for_process_count(const std::filesystem::path &dir, std::size_t count, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (processes_running_from(dir).size() == count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vorlan::testing
