/*
 * Holds one entry per process in a map under mutex_. add() enters a process, claim_wait() ties its
 * parent to it and finish() ends it; the last two may come in either order, and the later one can
 * hand the parent the status. Ending a process counts it and copies its record for the sink before
 * the entry is trimmed or dropped. The private helpers take no lock themselves, so their callers
 * must hold mutex_.
 */
#include "process_table.h"

#include <algorithm>
#include <utility>

namespace vorlan {

ProcessTable::ProcessTable(bool keep_records, Sink sink) : keep_records_(keep_records), sink_(std::move(sink)) {}

ProcessTable::Entry *ProcessTable::find(int pid) {
  auto found = entries_.find(pid);
  return found == entries_.end() ? nullptr : &found->second;
}

int ProcessTable::add(int parent, std::string command_line, int owner, double start, std::uint64_t memory) {
  std::lock_guard lock(mutex_);
  const int pid = ++last_pid_;
  Entry &entry = entries_[pid];
  entry.record.pid = pid;
  entry.record.parent = parent;
  entry.record.command_line = std::move(command_line);
  entry.record.start = start;
  entry.owner = owner;
  entry.memory = memory;
  counts_.started++;
  most_held_ = std::max(most_held_, entries_.size());
  // Copied out here, and again when the root ends, because its entry may be gone by the time
  // root() is asked.
  if (pid == 1) root_ = entry.record;
  return pid;
}

std::uint64_t ProcessTable::take_memory(int pid) {
  std::lock_guard lock(mutex_);
  Entry *entry = find(pid);
  if (entry == nullptr) return 0;
  // Leaving 0 behind keeps the same bytes from being handed back twice.
  return std::exchange(entry->memory, 0);
}

// The root has no parent to wait for it; a parent whose entry has gone has
// ended.
bool ProcessTable::parent_has_ended(const Entry &entry) {
  if (entry.record.parent == 0) return true;
  const Entry *parent = find(entry.record.parent);
  return parent == nullptr || parent->ended;
}

void ProcessTable::count_ending(const ProcessRecord &record) {
  counts_.endings[record.ending]++;
  if (record.ending == vorlan::Ending::exit && record.status != 0) counts_.nonzero_exits++;
  // This runs before settle_ended() empties the texts, so root_ keeps the command line and fault
  // whole.
  if (record.pid == 1) root_ = record;
}

// ENTRY has just ended and its record gone to the sink: without
// KEEP_RECORDS, it and its ended children go as far as no wait can come.
void ProcessTable::settle_ended(Entry &entry) {
  if (keep_records_) return;
  // Erasing a child's entry leaves ENTRY valid: an unordered_map keeps references to its other
  // elements.
  for (int child : entry.unwaited) forget(child);
  entry.unwaited = {};
  const int pid = entry.record.pid;
  if (entry.waited || parent_has_ended(entry)) {
    // ENTRY is destroyed here, so finish() must not touch it after settle_ended().
    forget(pid);
    return;
  }
  std::string().swap(entry.record.command_line);
  std::string().swap(entry.record.fault);
  // The parent's entry exists: parent_has_ended() would have been true without it, and the lock is
  // still held.
  find(entry.record.parent)->unwaited.insert(pid);
}

void ProcessTable::forget(int pid) { entries_.erase(pid); }

std::optional<ProcessTable::Wakeup> ProcessTable::finish(int pid, const Ending &ending, double end) {
  std::optional<Wakeup> wakeup;
  ProcessRecord final_record;
  {
    std::lock_guard lock(mutex_);
    Entry *entry = find(pid);
    // A second finish() for a pid changes nothing, so no ending is counted twice.
    if (entry == nullptr || entry->ended) return std::nullopt;
    entry->ended = true;
    entry->record.ending = ending.how;
    entry->record.status = ending.status;
    entry->record.fault = ending.fault;
    entry->record.fault_address = ending.fault_address;
    entry->record.end = end;
    count_ending(entry->record);
    // A waiter that has ended (and may be forgotten already) hears nothing.
    if (const Entry *waiter = entry->waiter != 0 ? find(entry->waiter) : nullptr; waiter != nullptr && !waiter->ended)
      wakeup = Wakeup{entry->waiter, waiter->owner, ending.status};
    // Taken before settle_ended(), which may empty the texts or destroy the entry.
    if (sink_) final_record = entry->record;
    settle_ended(*entry);
  }
  if (sink_) {
    // mutex_ is free again by now, so a slow sink delays other sink calls but not the table.
    std::lock_guard lock(sink_mutex_);
    sink_(final_record);
  }
  return wakeup;
}

ProcessTable::WaitClaim ProcessTable::claim_wait(int caller, int child) {
  std::lock_guard lock(mutex_);
  Entry *entry = find(child);
  if (entry == nullptr || entry->record.parent != caller || entry->waited) return {WaitClaim::refused, -1};
  entry->waited = true;
  if (!entry->ended) {
    entry->waiter = caller;
    return {WaitClaim::blocked, 0};
  }
  // The child ended first. If child 2 of parent 1 ended with status 7, claim_wait(1, 2) gives
  // ended and 7; a second claim is refused, as the entry is then gone or marked waited.
  const std::int32_t status = entry->record.status;
  if (!keep_records_) {
    // The caller's entry is still here, since a parent that ends takes its unwaited children's
    // entries with it.
    find(caller)->unwaited.erase(child);
    forget(child);
  }
  return {WaitClaim::ended, status};
}

std::vector<ProcessRecord> ProcessTable::records() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessRecord> out;
  out.reserve(entries_.size());
  for (const auto &[pid, entry] : entries_) out.push_back(entry.record);
  // The map has no order of its own.
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; });
  return out;
}

ProcessCounts ProcessTable::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

ProcessRecord ProcessTable::root() const {
  std::lock_guard lock(mutex_);
  return root_;
}

std::size_t ProcessTable::started() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(last_pid_);
}

std::size_t ProcessTable::held() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ProcessTable::most_held() const {
  std::lock_guard lock(mutex_);
  return most_held_;
}

}  // namespace vorlan
