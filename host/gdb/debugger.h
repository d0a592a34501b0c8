// The host's side of debugging one user process with gdb: a thread of its
// own listens on 127.0.0.1, seizes the process when its loader says it is
// about to enter the program, and serves gdb's remote protocol for it (see
// Stub).  Worker threads tell it what only they see.
#pragma once

#include "process_table.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vorlan::gdb {

class Stub;

class Debugger {
 public:
  // Listens on PORT (0: any free one) for gdb, to debug process PID.
  static std::unique_ptr<Debugger> listen(int port, int pid, std::string &error);
  ~Debugger();
  Debugger(const Debugger &) = delete;
  Debugger &operator=(const Debugger &) = delete;

  int port() const { return port_; }
  // From the worker that starts PID (0: one whose pid it learns only once it
  // has started): whether its loader is to say when it is about to enter the
  // program, so that the debugger may take it.
  bool awaits(int pid);
  // From that worker, at the loader's ready message: returns once the
  // process is seized (or could not be), before the message is answered;
  // false when it is not the process wanted, or was taken already.
  bool take(int pid, pid_t linux_pid, std::uint32_t entry);
  // From any worker: a stop of a traced process that its own wait took, and
  // the end of a process as the table records it.
  void stopped(pid_t linux_pid, int status);
  void ended(int pid, const ProcessTable::Ending &ending);

 private:
  Debugger(int listener, int wakeup, int port, int pid);
  struct Told {
    std::deque<int> stops;
    std::optional<ProcessTable::Ending> ending;
  };
  void loop();
  void wake() const;
  bool take_what_workers_told(Stub &stub, Told &told);
  void accept_gdb(Stub &stub);
  void linger_for_gdb(Stub &stub);

  const int listener_, wakeup_, port_, pid_;
  bool taken_once_ = false;
  std::mutex mutex_;
  std::condition_variable taken_;
  struct Take {
    pid_t linux_pid;
    std::uint32_t entry;
    bool done = false;
  };
  Take *take_ = nullptr;                        // one at a time, answered through taken_
  pid_t linux_pid_ = 0;                         // once taken
  std::deque<int> stops_;                       // stop codes
  std::optional<ProcessTable::Ending> ending_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vorlan::gdb
