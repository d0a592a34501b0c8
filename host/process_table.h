// The process table: who started whom, who has ended with what, and who has
// been waited for.  Shared by every worker thread.
//
// A process's record is final once it has ended, and goes to the record
// sink then.  Unless the table keeps every record, an ended process leaves
// only what a wait for it needs (its parent and status), and that too goes
// once no wait can come: it has been waited for, or its parent has ended.
// So the table holds the live processes and the ended ones that their live
// parents may still wait for, however many a run has had.
#pragma once

#include "run.h"
#include "spinning_mutex.h"

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorlan {

class ProcessTable {
 public:
  using Sink = std::function<void(const ProcessRecord &)>;
  // KEEP_RECORDS: every record stays, for records().  SINK, when set, gets
  // each record once it is final, one call at a time, outside the table's
  // lock.
  ProcessTable(bool keep_records, Sink sink);

  // Enters a new process and gives it the next pid (1 for the first).
  // MEMORY is what it took from the run's memory budget (see take_memory).
  int add(int parent, std::string command_line, int owner, double start, std::uint64_t memory);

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

  // What PID took from the memory budget, which it holds no more: 0 after
  // the first call.  Called before finish(), which may let its entry go.
  std::uint64_t take_memory(int pid);

  struct WaitClaim {
    enum { refused, ended, blocked } state;
    std::int32_t status;  // when ended
  };
  // CALLER waits for CHILD: refused unless CHILD is a child of CALLER not
  // waited for yet; otherwise CHILD counts as waited for from now on, and is
  // either ended already or will wake CALLER through finish().
  WaitClaim claim_wait(int caller, int child);

  // The records kept (all of them, with KEEP_RECORDS), by pid.
  std::vector<ProcessRecord> records() const;
  ProcessCounts counts() const;
  // The root's record once it has been entered; pid 0 before.
  ProcessRecord root() const;
  std::size_t started() const;  // pids given so far
  std::size_t held() const;     // entries held now
  std::size_t most_held() const;

 private:
  struct Entry {
    ProcessRecord record;  // only pid, parent and status once ended, unless kept
    int owner = -1;        // the worker thread that serves it
    std::uint64_t memory = 0;
    bool ended = false;
    bool waited = false;
    int waiter = 0;        // the parent blocked waiting for it
    std::unordered_set<int> unwaited;  // its ended children it may still wait for
  };
  Entry *find(int pid);
  bool parent_has_ended(const Entry &entry);
  void count_ending(const ProcessRecord &record);
  void settle_ended(Entry &entry);
  void forget(int pid);

  const bool keep_records_;
  const Sink sink_;
  mutable SpinningMutex mutex_;
  std::unordered_map<int, Entry> entries_;  // by pid
  int last_pid_ = 0;
  std::size_t most_held_ = 0;
  ProcessCounts counts_;
  ProcessRecord root_;
  std::mutex sink_mutex_;  // one record at a time to the sink
};

}  // namespace vorlan
