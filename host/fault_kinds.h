// What a user process's fault or unexpected death is called in its record.
#pragma once

#include "process_table.h"

#include <signal.h>

#include <cstdint>
#include <string>

namespace vorlan {

ProcessTable::Ending fault_ending(std::string why, std::uint32_t address);

// "SIGSYS", or "signal N" for one without a name.
std::string signal_text(int signal);

// The loader could not do STEP (VORLAN_LOAD_STEP_*): errno ERROR.
std::string load_failure(std::uint32_t step, std::uint32_t error);

// A fault the trap handler caught: SIGNAL with the siginfo's CODE and
// ADDRESS, at EIP.
ProcessTable::Ending trap_ending(int signal, std::int32_t code, std::uint32_t address, std::uint32_t eip);

// A process that died without the host ending it, as waitid's DEATH says.
ProcessTable::Ending death_ending(const siginfo_t &death);

}  // namespace vorlan
