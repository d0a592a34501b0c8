// A process that faults, makes a call the host cannot serve or makes a
// Linux system call ends with status -1 before any of it takes effect, while
// its parent and the host go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.h"
#include "leftovers.h"
#include "scratch_dir.h"

namespace vorlan {
namespace {

using ::testing::StartsWith;
using testing::program;
using testing::root;

struct FaultCase {
  const char *name;
  std::vector<std::string> args;  // host_fault's; "MARKER" becomes a path
  const char *fault;              // the leading words of the record; "" any
  std::optional<int> service;     // the number of the call left unserved
};

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, EndsTheProcessAloneAndNothingOfItHappens) {
  const FaultCase &row = GetParam();
  testing::ScratchDir scratch;
  const std::string marker = (scratch / "marker").string();
  std::vector<std::string> args{"spawn", "host_fault"};
  for (const auto &arg : row.args) args.push_back(arg == "MARKER" ? marker : arg);
  const RunResult result = run(program("host_family", args));
  ASSERT_EQ(result.error, "");

  // The parent sees the child's end, and nothing came from the child.
  EXPECT_EQ(result.console, "exec 2 wait -1\n");
  EXPECT_EQ(root(result).ending, Ending::exit);
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_EQ(result.processes.size(), 2u);
  const ProcessRecord &child = result.processes[1];
  EXPECT_EQ(child.ending, Ending::fault);
  EXPECT_EQ(child.status, -1);
  EXPECT_THAT(child.fault, StartsWith(row.fault));
  EXPECT_FALSE(std::filesystem::exists(marker));

  std::vector<const TraceRecord *> calls;
  for (const auto &record : result.trace)
    if (record.pid == 2) calls.push_back(&record);
  if (row.service) {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->service, *row.service);
    EXPECT_FALSE(calls[0]->answered);
    EXPECT_EQ(calls[0]->bytes, 0u);
  } else if (std::string(row.fault) != "bad kernel call") {
    EXPECT_TRUE(calls.empty());
  }
}

// The launcher starts a program with an x86_64 execveat; the same call made
// by the program itself ends it like any other.
TEST(Sandbox, TheLaunchersOwnExecveatFromUserCodeEndsTheProcess) {
  const RunResult result = run(program("host_family", {"spawn", "host_fault", "execveat"}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.console, "exec 2 wait -1\n");
  ASSERT_EQ(result.processes.size(), 2u);
  EXPECT_EQ(result.processes[1].ending, Ending::fault);
  EXPECT_EQ(result.processes[1].fault, "linux system call");
}

// What a user program finds itself in while it runs: no open file, no new
// privileges, no capability, a seccomp filter, its image mapped and the page
// of the loader's setup gate gone.
TEST(Sandbox, ARunningProgramHasNoFileNoPrivilegeAndNoSetupGate) {
  testing::ScratchDir scratch;
  const auto spin = scratch.copy(testing::bin_dir() + "/host_spin", "host_spin");
  Options options = program("host_spin");
  options.program = spin;
  options.timeout = 2;
  // Joined however the test leaves: a failed ASSERT returns with the run
  // still going, and the timeout ends it.
  std::jthread runner([&] { run(options); });
  ASSERT_TRUE(testing::wait_for_process_count(scratch.path(), 1, 10));
  const pid_t pid = testing::processes_running_from(scratch.path()).at(0);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);

  EXPECT_TRUE(std::filesystem::is_empty(proc / "fd"));
  const std::string status = testing::file_text(proc / "status");
  EXPECT_THAT(status, ::testing::HasSubstr("NoNewPrivs:\t1"));
  EXPECT_THAT(status, ::testing::HasSubstr("Seccomp:\t2"));
  for (const char *held : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_THAT(status, ::testing::HasSubstr(std::string(held) + ":\t0000000000000000"));
  const std::string maps = testing::file_text(proc / "maps");
  EXPECT_THAT(maps, ::testing::HasSubstr(std::filesystem::weakly_canonical(spin).string()));
  EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr("e0000000-")));
}

const char *const memory = "bad memory access";
const char *const kernel_call = "bad kernel call";
const char *const linux_call = "linux system call";

static FaultCase fault(const char *name, std::vector<std::string> args, const char *word) {
  return {name, std::move(args), word, std::nullopt};
}

static FaultCase unserved(const char *name, std::vector<std::string> args, int service) {
  return {name, std::move(args), kernel_call, service};
}

static std::string case_name(const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    ::testing::Values(
        fault("null_read", {"null_read"}, memory), fault("null_write", {"null_write"}, memory),
        fault("code_write", {"code_write"}, memory), fault("jump_null", {"jump_null"}, memory),
        fault("stack_overflow", {"stack"}, memory),
        fault("invalid_instruction", {"invalid"}, "invalid instruction"),
        fault("divide_by_zero", {"divide"}, "divide error"),
        fault("divide_overflow", {"divide_overflow"}, "divide error"),
        fault("breakpoint", {"breakpoint"}, "breakpoint"),
        // Any vector but 0x30, and privileged instructions.
        fault("int_0x31", {"int31"}, "general protection"), fault("hlt", {"hlt"}, "general protection")),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    UnservedCalls, Fault,
    ::testing::Values(unserved("write_null", {"write_null"}, 9),
                      unserved("write_past_the_image", {"write_tail"}, 9),
                      unserved("write_past_the_stack", {"write_stack_tail"}, 9),
                      unserved("write_wrapping", {"write_huge"}, 9),
                      unserved("write_from_unmapped", {"write_into_code"}, 9),
                      unserved("write_into_unmapped", {"write_out_of_code"}, 9),
                      unserved("exec_null", {"exec_null"}, 2),
                      fault("frame_unmapped", {"frame_unmapped"}, kernel_call),
                      unserved("service_20", {"service", "20"}, 20),
                      unserved("service_minus_1", {"service", "-1"}, -1),
                      unserved("service_65536", {"service", "65536"}, 65536)),
    case_name);

// 32-bit calls through int $0x80 and sysenter, and 64-bit ones after a far
// jump to the 64-bit code segment: the harmless, the visible, and those that
// would reach the machine (a file created, a shell started).  Through the
// loader's gates, all 64-bit ones, only each gate's own passes: no i386 call
// passes anywhere.
INSTANTIATE_TEST_SUITE_P(
    LinuxCalls, Fault,
    ::testing::Values(fault("int80_getpid", {"linux", "int80", "getpid"}, linux_call),
                      fault("int80_write", {"linux", "int80", "write"}, linux_call),
                      fault("int80_creat", {"linux", "int80", "creat", "MARKER"}, linux_call),
                      fault("int80_execve", {"linux", "int80", "execve", "MARKER"}, linux_call),
                      fault("sys64_getpid", {"linux", "sys64", "getpid"}, linux_call),
                      fault("sys64_write", {"linux", "sys64", "write"}, linux_call),
                      fault("sys64_creat", {"linux", "sys64", "creat", "MARKER"}, linux_call),
                      fault("sys64_execve", {"linux", "sys64", "execve", "MARKER"}, linux_call),
                      // Some processors refuse sysenter here as an invalid instruction.
                      fault("sysenter_creat", {"linux", "sysenter", "creat", "MARKER"}, ""),
                      // The loader's own ways in: the setup gate's page is gone
                      // before the program runs; the others pass only their own call.
                      fault("setup64_gate_creat", {"linux", "setup64_gate", "creat", "MARKER"}, memory),
                      fault("notify_gate_creat", {"linux", "notify_gate", "creat", "MARKER"}, linux_call),
                      fault("notify_gate_write", {"linux", "notify_gate", "write"}, linux_call),
                      fault("restorer_gate_creat", {"linux", "restorer_gate", "creat", "MARKER"}, linux_call),
                      fault("restorer_gate_execve", {"linux", "restorer_gate", "execve", "MARKER"}, linux_call),
                      fault("console_gate_creat", {"linux", "console_gate", "creat", "MARKER"}, linux_call),
                      fault("console_gate_getpid", {"linux", "console_gate", "getpid"}, linux_call),
                      fault("exit_gate_getpid", {"linux", "exit_gate", "getpid"}, linux_call),
                      fault("unmap_gate_creat", {"linux", "unmap_gate", "creat", "MARKER"}, linux_call),
                      // Its own call, of anything but the setup gate's page.
                      fault("unmap_gate_munmap_code", {"linux", "unmap_gate", "munmap"}, linux_call),
                      // A gate's own call, with an argument that Linux would
                      // cut to a harmless one.
                      fault("exit_gate_status_256", {"linux", "exit_gate", "exit_group"}, linux_call),
                      fault("console_gate_wide_fd", {"console_gate_wide_fd"}, linux_call),
                      fault("console_gate_wide_size", {"console_gate_wide_size"}, linux_call),
                      fault("exit_gate_wide_status", {"exit_gate_wide_status"}, linux_call),
                      // The message the trap handler sends, made up: a fault, not a call.
                      fault("forged_message", {"forged_message"}, "killed")),
    case_name);

TEST(FaultOfTheRoot, EndsTheRunWithStatus255) {
  const RunResult result = run(program("host_fault", {"divide"}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(root(result).ending, Ending::fault);
  EXPECT_EQ(root(result).status, -1);
  EXPECT_EQ(result.exit_code, 255);
}

TEST(FaultOfTheRoot, RecordsTheInstructionAddress) {
  const RunResult result = run(program("host_fault", {"invalid_at"}));
  ASSERT_EQ(result.error, "");
  ASSERT_THAT(result.console, StartsWith("0x"));
  EXPECT_EQ(root(result).fault_address, std::stoul(result.console, nullptr, 16));
  EXPECT_THAT(root(result).fault, StartsWith("invalid instruction"));
}

}  // namespace
}  // namespace vorlan
