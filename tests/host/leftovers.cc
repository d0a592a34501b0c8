#include "leftovers.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace vorlan::testing {

static bool lies_in(const std::string &path, const std::string &dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::vector<pid_t> processes_running_from(const std::filesystem::path &dir) {
  const std::string prefix = std::filesystem::weakly_canonical(dir).string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;  // the process may end while we look
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", gone);
    if (!gone && lies_in(exe.string(), prefix)) found.push_back(std::atoi(name.c_str()));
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
