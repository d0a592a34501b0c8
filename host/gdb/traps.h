// Mechanism: the traps a debugger sets in one process: int3s in its code
// (gdb's breakpoints, and one temporary trap of the stub's own) and
// watchpoints in its debug registers.  Memory reads see the code without
// the int3s.
#pragma once

#include "gdb/tracee.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace vorlan::gdb {

class Traps {
 public:
  bool insert(Tracee &tracee, std::uint32_t address);
  void remove(Tracee &tracee, std::uint32_t address);
  bool is_breakpoint(std::uint32_t address) const { return breakpoints_.contains(address); }

  // One trap of the stub's own: at the entry, or past a kernel call.
  void plant_temporary(Tracee &tracee, std::uint32_t address);
  void drop_temporary(Tracee &tracee);
  bool has_temporary() const { return temporary_.has_value(); }
  bool is_temporary(std::uint32_t address) const { return temporary_ && temporary_->address == address; }

  // Lengths of 1, 2 and 4 bytes, aligned to their length; writes only, or
  // any access.
  bool watch(Tracee &tracee, std::uint32_t address, std::uint32_t length, bool any_access);
  bool unwatch(Tracee &tracee, std::uint32_t address, std::uint32_t length, bool any_access);
  struct Hit {
    std::uint32_t address;
    bool any_access;
  };
  // The watchpoint a debug trap was for; its status is cleared for the next.
  std::optional<Hit> watch_hit(Tracee &tracee);

  // Memory as the program has it, and written as it would have it.
  std::size_t read(const Tracee &tracee, std::uint32_t address, std::span<std::uint8_t> bytes) const;
  std::size_t write(Tracee &tracee, std::uint32_t address, std::span<const std::uint8_t> bytes);

  // Every trap out of the process, before it goes on untraced.
  void clear(Tracee &tracee);
  // The process has gone, and its traps with it.
  void forget() { *this = Traps(); }

 private:
  bool load_watches(Tracee &tracee);

  std::map<std::uint32_t, std::uint8_t> breakpoints_;  // the byte each int3 covers
  struct Temporary {
    std::uint32_t address;
    std::uint8_t byte;
  };
  std::optional<Temporary> temporary_;
  struct Watch {
    bool used = false;
    bool any_access = false;  // reads too, not only writes
    std::uint32_t address = 0, length = 0;
  };
  std::array<Watch, 4> watches_;
};

}  // namespace vorlan::gdb
