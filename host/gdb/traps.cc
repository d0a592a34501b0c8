/*
 * Plants int3s and watchpoints in one process and remembers the byte under each int3, so that
 * reads can hide the traps and removal can restore the code. A breakpoint and the temporary trap
 * may share an address: one int3 then serves both and stays until neither needs it. Watchpoints
 * live in slots, from which load_watches rebuilds the debug registers after each change.
 */
#include "gdb/traps.h"

namespace vorlan::gdb {
namespace {

constexpr std::uint8_t int3 = 0xcc;
// DR7: slot I is on with bit 2I; what it watches at bit 16 + 4I (01 writes,
// 11 reads and writes) and how many bytes at 18 + 4I (00 one, 01 two, 11 four).
constexpr int control_register = 7, status_register = 6;
constexpr std::uint32_t watch_writes = 1, watch_access = 3;

}  // namespace

bool Traps::insert(Tracee &tracee, std::uint32_t address) {
  // Repeated inserts are not counted: a single remove takes the breakpoint out.
  if (breakpoints_.contains(address)) return true;
  std::uint8_t byte;
  // Reads through Traps::read, because the temporary trap may already be here and its 0xcc must
  // not be saved as the program's byte.
  if (read(tracee, address, {&byte, 1}) != 1 || tracee.write(address, {&int3, 1}) != 1) return false;
  breakpoints_[address] = byte;
  return true;
}

void Traps::remove(Tracee &tracee, std::uint32_t address) {
  auto found = breakpoints_.find(address);
  if (found == breakpoints_.end()) return;
  const std::uint8_t byte = found->second;
  breakpoints_.erase(found);
  if (!is_temporary(address)) tracee.write(address, {&byte, 1});
}

void Traps::plant_temporary(Tracee &tracee, std::uint32_t address) {
  // The old trap goes first, so if planting fails there is no temporary trap at all.
  drop_temporary(tracee);
  std::uint8_t byte;
  if (read(tracee, address, {&byte, 1}) != 1 || tracee.write(address, {&int3, 1}) != 1) return;
  temporary_ = Temporary{address, byte};
}

void Traps::drop_temporary(Tracee &tracee) {
  if (!temporary_) return;
  const Temporary was = *temporary_;
  temporary_.reset();
  if (!breakpoints_.contains(was.address)) tracee.write(was.address, {&was.byte, 1});
}

bool Traps::watch(Tracee &tracee, std::uint32_t address, std::uint32_t length, bool any_access) {
  // Testing the length first also keeps 0 out of the remainder. Four bytes at 0x1002 are refused,
  // since 0x1002 % 4 is 2.
  if ((length != 1 && length != 2 && length != 4) || address % length != 0) return false;
  for (Watch &slot : watches_) {
    if (slot.used) continue;
    slot = {true, any_access, address, length};
    if (load_watches(tracee)) return true;
    // When Linux refuses the new watchpoint, the slot is emptied and the others are loaded again.
    slot = {};
    load_watches(tracee);
    return false;
  }
  return false;
}

bool Traps::unwatch(Tracee &tracee, std::uint32_t address, std::uint32_t length, bool any_access) {
  for (Watch &slot : watches_) {
    if (slot.used && slot.address == address && slot.length == length && slot.any_access == any_access) {
      slot = {};
      return load_watches(tracee);
    }
  }
  return false;
}

bool Traps::load_watches(Tracee &tracee) {
  std::uint32_t control = 0;
  // All slots are off while addresses change, so no new address meets an old length.
  bool loaded = tracee.set_debug_register(control_register, 0);
  for (std::size_t i = 0; i < watches_.size(); i++) {
    const Watch &slot = watches_[i];
    if (!slot.used) continue;
    const std::uint32_t length_bits = slot.length == 1 ? 0 : slot.length == 2 ? 1 : 3;
    // A 4-byte write watch in slot 1 gives 0x4 | 0x100000 | 0xc00000 = 0xd00004.
    control |= 1u << (2 * i) | (slot.any_access ? watch_access : watch_writes) << (16 + 4 * i) |
               length_bits << (18 + 4 * i);
    loaded = tracee.set_debug_register(static_cast<int>(i), slot.address) && loaded;
  }
  return tracee.set_debug_register(control_register, control) && loaded;
}

std::optional<Traps::Hit> Traps::watch_hit(Tracee &tracee) {
  std::uint32_t status = 0;
  tracee.debug_register(status_register, status);
  tracee.set_debug_register(status_register, 0);
  for (std::size_t i = 0; i < watches_.size(); i++)
    if (watches_[i].used && (status & 1u << i) != 0) return Hit{watches_[i].address, watches_[i].any_access};
  return std::nullopt;
}

std::size_t Traps::read(const Tracee &tracee, std::uint32_t address, std::span<std::uint8_t> bytes) const {
  const std::size_t got = tracee.read(address, bytes);
  auto shadow = [&](std::uint32_t at, std::uint8_t byte) {
    if (at >= address && at - address < got) bytes[at - address] = byte;
  };
  for (auto [at, byte] : breakpoints_) shadow(at, byte);
  if (temporary_ && !breakpoints_.contains(temporary_->address)) shadow(temporary_->address, temporary_->byte);
  return got;
}

// Bytes written under an int3 become the bytes it covers.
std::size_t Traps::write(Tracee &tracee, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::size_t put = tracee.write(address, bytes);
  for (auto &[at, byte] : breakpoints_) {
    // Unsigned wraparound makes one test cover both ends: 0xfff - 0x1000 is 0xffffffff, far beyond
    // PUT.
    if (at - address >= put) continue;
    byte = bytes[at - address];
    tracee.write(at, {&int3, 1});
  }
  if (temporary_ && temporary_->address - address < put && !breakpoints_.contains(temporary_->address)) {
    temporary_->byte = bytes[temporary_->address - address];
    tracee.write(temporary_->address, {&int3, 1});
  }
  return put;
}

void Traps::clear(Tracee &tracee) {
  // With the temporary trap gone first, each remove below restores its byte even where the two
  // shared an int3.
  drop_temporary(tracee);
  while (!breakpoints_.empty()) remove(tracee, breakpoints_.begin()->first);
  watches_ = {};
  load_watches(tracee);
}

}  // namespace vorlan::gdb
