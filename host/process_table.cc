#include "process_table.h"

namespace vorlan {

ProcessTable::Entry *ProcessTable::find(int pid) {
  if (pid < 1 || static_cast<std::size_t>(pid) > entries_.size()) return nullptr;
  return &entries_[static_cast<std::size_t>(pid) - 1];
}

int ProcessTable::add(int parent, std::string command_line, int owner, double start) {
  std::lock_guard lock(mutex_);
  Entry &entry = entries_.emplace_back();
  entry.record.pid = static_cast<int>(entries_.size());
  entry.record.parent = parent;
  entry.record.command_line = std::move(command_line);
  entry.record.start = start;
  entry.owner = owner;
  return entry.record.pid;
}

std::optional<ProcessTable::Wakeup> ProcessTable::finish(int pid, const Ending &ending, double end) {
  std::lock_guard lock(mutex_);
  Entry *entry = find(pid);
  if (entry == nullptr || entry->ended) return std::nullopt;
  entry->ended = true;
  entry->record.ending = ending.how;
  entry->record.status = ending.status;
  entry->record.fault = ending.fault;
  entry->record.fault_address = ending.fault_address;
  entry->record.end = end;
  if (entry->waiter == 0) return std::nullopt;
  const Entry *parent = find(entry->waiter);
  return Wakeup{entry->waiter, parent->owner, ending.status};
}

ProcessTable::WaitClaim ProcessTable::claim_wait(int caller, int child) {
  std::lock_guard lock(mutex_);
  Entry *entry = find(child);
  if (entry == nullptr || entry->record.parent != caller || entry->waited) return {WaitClaim::refused, -1};
  entry->waited = true;
  if (entry->ended) return {WaitClaim::ended, entry->record.status};
  entry->waiter = caller;
  return {WaitClaim::blocked, 0};
}

std::vector<ProcessRecord> ProcessTable::records() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessRecord> out;
  out.reserve(entries_.size());
  for (const Entry &entry : entries_) out.push_back(entry.record);
  return out;
}

std::size_t ProcessTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vorlan
