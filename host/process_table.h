// The process table: who started whom, who has ended with what, and who has
// been waited for.  Shared by every worker thread.
#pragma once

#include "run.h"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlan {

class ProcessTable {
 public:
  // Enters a new process and gives it the next pid (1 for the first).
  int add(int parent, std::string command_line, int owner, double start);

  struct Ending {
    vorlan::Ending how;
    std::int32_t status;
    std::string fault;
    std::uint32_t fault_address = 0;
  };
  // The parent blocked in wait on a process that has just ended.
  struct Wakeup {
    int pid;
    int owner;
    std::int32_t status;
  };
  // Records how PID ended; returns the waiting parent to answer, if any.
  std::optional<Wakeup> finish(int pid, const Ending &ending, double end);

  struct WaitClaim {
    enum { refused, ended, blocked } state;
    std::int32_t status;  // when ended
  };
  // CALLER waits for CHILD: refused unless CHILD is a child of CALLER not
  // waited for yet; otherwise CHILD counts as waited for from now on, and is
  // either ended already or will wake CALLER through finish().
  WaitClaim claim_wait(int caller, int child);

  std::vector<ProcessRecord> records() const;
  std::size_t size() const;

 private:
  struct Entry {
    ProcessRecord record;
    int owner = -1;      // the worker thread that serves it
    bool ended = false;
    bool waited = false;
    int waiter = 0;      // the parent blocked waiting for it
  };
  Entry *find(int pid);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // entries_[pid - 1]
};

}  // namespace vorlan
