// What gdb is told about the machine: the i386 registers it may ask for,
// and its own numbering of signals.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlan::gdb {

// The target description: gdb's i386 core feature, general registers
// first (as in Registers), then the x87 registers, which gdb requires and
// which are always unavailable here (user programs use no x87).
std::string_view target_xml();
constexpr int general_register_count = 16;
constexpr int register_count = 32;
// The size in bytes of register N of the description, 0 past its end.
std::size_t register_size(int n);

// gdb's number for a Linux signal, and back; 0 when there is none.
int gdb_signal(int linux_signal);
int linux_signal(int gdb_signal);

}  // namespace vorlan::gdb
