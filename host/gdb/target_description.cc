/*
 * Tells gdb which registers the target has, and translates signal numbers between Linux and gdb.
 * The stub serves the XML in pieces and uses register_size() both to reject unknown register
 * numbers and to size its placeholders for registers it does not read. The XML, the constants
 * below it and the stub's register array must agree on numbering.
 */
#include "gdb/target_description.h"

#include <signal.h>

#include <utility>

namespace vorlan::gdb {
namespace {

// Only eax carries a regnum; gdb numbers the others in sequence, so the order of the reg elements
// is part of the protocol. Moving or inserting one would shift every later register in the 'g' and
// 'p' replies. The sixteen from eax to gs come first, as 0 to 15, and are the ones the stub
// transfers as 32-bit words.
constexpr char description[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>i386</architecture>
  <feature name="org.gnu.gdb.i386.core">
    <flags id="i386_eflags" size="4">
      <field name="CF" start="0" end="0"/>
      <field name="" start="1" end="1"/>
      <field name="PF" start="2" end="2"/>
      <field name="AF" start="4" end="4"/>
      <field name="ZF" start="6" end="6"/>
      <field name="SF" start="7" end="7"/>
      <field name="TF" start="8" end="8"/>
      <field name="IF" start="9" end="9"/>
      <field name="DF" start="10" end="10"/>
      <field name="OF" start="11" end="11"/>
      <field name="NT" start="14" end="14"/>
      <field name="RF" start="16" end="16"/>
      <field name="VM" start="17" end="17"/>
      <field name="AC" start="18" end="18"/>
      <field name="VIF" start="19" end="19"/>
      <field name="VIP" start="20" end="20"/>
      <field name="ID" start="21" end="21"/>
    </flags>
    <reg name="eax" bitsize="32" type="int32" regnum="0"/>
    <reg name="ecx" bitsize="32" type="int32"/>
    <reg name="edx" bitsize="32" type="int32"/>
    <reg name="ebx" bitsize="32" type="int32"/>
    <reg name="esp" bitsize="32" type="data_ptr"/>
    <reg name="ebp" bitsize="32" type="data_ptr"/>
    <reg name="esi" bitsize="32" type="int32"/>
    <reg name="edi" bitsize="32" type="int32"/>
    <reg name="eip" bitsize="32" type="code_ptr"/>
    <reg name="eflags" bitsize="32" type="i386_eflags"/>
    <reg name="cs" bitsize="32" type="int32"/>
    <reg name="ss" bitsize="32" type="int32"/>
    <reg name="ds" bitsize="32" type="int32"/>
    <reg name="es" bitsize="32" type="int32"/>
    <reg name="fs" bitsize="32" type="int32"/>
    <reg name="gs" bitsize="32" type="int32"/>
    <reg name="st0" bitsize="80" type="i387_ext"/>
    <reg name="st1" bitsize="80" type="i387_ext"/>
    <reg name="st2" bitsize="80" type="i387_ext"/>
    <reg name="st3" bitsize="80" type="i387_ext"/>
    <reg name="st4" bitsize="80" type="i387_ext"/>
    <reg name="st5" bitsize="80" type="i387_ext"/>
    <reg name="st6" bitsize="80" type="i387_ext"/>
    <reg name="st7" bitsize="80" type="i387_ext"/>
    <reg name="fctrl" bitsize="32" type="int" group="float"/>
    <reg name="fstat" bitsize="32" type="int" group="float"/>
    <reg name="ftag" bitsize="32" type="int" group="float"/>
    <reg name="fiseg" bitsize="32" type="int" group="float"/>
    <reg name="fioff" bitsize="32" type="int" group="float"/>
    <reg name="foseg" bitsize="32" type="int" group="float"/>
    <reg name="fooff" bitsize="32" type="int" group="float"/>
    <reg name="fop" bitsize="32" type="int" group="float"/>
  </feature>
</target>
)";

// Numbers that follow from the XML's order: st0 to st7 are 16 to 23, and fctrl starts the 32-bit
// control registers at 24.
constexpr int first_x87_data = 16, first_x87_control = 24;

// Where Linux's numbers and gdb's differ, and the ones a user process meets.
constexpr std::pair<int, int> signal_numbers[] = {
    {SIGINT, 2}, {SIGILL, 4}, {SIGTRAP, 5}, {SIGFPE, 8}, {SIGKILL, 9}, {SIGBUS, 10}, {SIGSEGV, 11}, {SIGSYS, 12},
};

}  // namespace

// The array's terminating NUL is left out, so it is neither sent to gdb nor counted in the offsets
// it asks for.
std::string_view target_xml() { return {description, sizeof description - 1}; }

// Sizes are in bytes: 10 for the 80-bit st registers, 4 for the others. 0 means there is no such
// register, which the stub answers with an error.
std::size_t register_size(int n) {
  if (n < 0 || n >= register_count) return 0;
  return n >= first_x87_data && n < first_x87_control ? 10 : 4;
}

// Linux's SIGBUS is 7 on x86 and goes to gdb as 10. A signal outside the table becomes 0.
int gdb_signal(int linux_signal) {
  for (auto [ours, theirs] : signal_numbers)
    if (ours == linux_signal) return theirs;
  return 0;
}

// A gdb number outside the table gives 0, and the stub then resumes the process without delivering
// a signal.
int linux_signal(int gdb_signal) {
  for (auto [ours, theirs] : signal_numbers)
    if (theirs == gdb_signal) return ours;
  return 0;
}

}  // namespace vorlan::gdb
