// Process entry: a returned status, argc and argv as the command line had
// them, and the program image that every user program is built into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "elf_image.h"
#include "harness.h"
#include "scratch_dir.h"

namespace vorlan {
namespace {

using ::testing::EndsWith;
using ::testing::Not;
using testing::program;
using testing::root;

struct StatusCase {
  const char *returned;
  std::int32_t status;
};

class ReturnedStatus : public ::testing::TestWithParam<StatusCase> {};

// Linux keeps 8 bits of an exit status; the record must have all 32, whether
// the exit is traced (a message to the host) or not (a status of 0 to 255
// then ends the process at once, read from its death).
TEST_P(ReturnedStatus, BecomesTheExitStatus) {
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "not traced");
    Options options = program("host_status", {GetParam().returned});
    options.keep_trace = traced;
    const RunResult result = run(options);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.processes.size(), 1u);
    EXPECT_EQ(root(result).ending, Ending::exit);
    EXPECT_EQ(root(result).status, GetParam().status);
    EXPECT_EQ(result.exit_code, GetParam().status & 0xff);
    EXPECT_EQ(result.console, "");
  }
}

// And a parent that waits at once (the child still running, its wait kept
// open until the child ends) hears all 32 bits.
TEST_P(ReturnedStatus, IsWhatTheWaitingParentHears) {
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "not traced");
    Options options = program("host_family", {"spawn", "host_status", GetParam().returned});
    options.keep_trace = traced;
    const RunResult result = run(options);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.console, "exec 2 wait " + std::to_string(GetParam().status) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReturnedStatus,
                         ::testing::Values(StatusCase{"0", 0}, StatusCase{"7", 7}, StatusCase{"-1", -1},
                                           StatusCase{"255", 255}, StatusCase{"256", 256},
                                           StatusCase{"-2147483648", INT32_MIN},
                                           StatusCase{"2147483647", INT32_MAX}));

// What host_args prints for WORDS: each between brackets, then its checks
// of the null entry after argv and of the zero frame pointer at entry.
static std::string args_console(const std::vector<std::string> &words) {
  std::string text = "argc " + std::to_string(words.size()) + "\n";
  for (const auto &word : words) text += "[" + word + "]\n";
  return text + "null\nfp zero\n";
}

struct RootArgsCase {
  const char *name;
  std::vector<std::string> args;
};

class RootArgs : public ::testing::TestWithParam<RootArgsCase> {};

TEST_P(RootArgs, ArriveInMain) {
  const RunResult result = run(program("host_args", GetParam().args));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(root(result).status, 0);
  // argv[0] names the program as the host was given it, a path or a name.
  const auto first = result.console.find('\n') + 1;
  const std::string argv0 = result.console.substr(first + 1, result.console.find('\n', first) - first - 2);
  EXPECT_THAT(argv0, EndsWith("host_args"));
  std::vector<std::string> words{argv0};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(result.console, args_console(words));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RootArgs,
    ::testing::Values(RootArgsCase{"none", {}}, RootArgsCase{"one", {"a"}},
                      RootArgsCase{"optionlike", {"--dir", "x", "--", "-1"}},
                      RootArgsCase{"many", std::vector<std::string>(40, "w")},
                      RootArgsCase{"long", {std::string(3000, 'x')}}),
    [](const auto &info) { return std::string(info.param.name); });

struct ExecLineCase {
  const char *name;                // the line of host_family's make_line
  std::vector<std::string> words;  // what the child sees; empty: refused
};

class ExecLine : public ::testing::TestWithParam<ExecLineCase> {};

TEST_P(ExecLine, IsSplitAtRunsOfBlanks) {
  const RunResult result = run(program("host_family", {"line", GetParam().name}));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(root(result).status, 0);
  if (GetParam().words.empty()) {
    EXPECT_EQ(result.console, "exec -1 wait -1\n");
    EXPECT_EQ(result.processes.size(), 1u);
  } else {
    EXPECT_EQ(result.console, args_console(GetParam().words) + "exec 2 wait 0\n");
    ASSERT_EQ(result.processes.size(), 2u);
    EXPECT_EQ(result.processes[1].parent, 1);
  }
}

static std::vector<std::string> host_args_with(std::size_t count, const std::string &word) {
  std::vector<std::string> words{"host_args"};
  words.insert(words.end(), count, word);
  return words;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ExecLine,
    ::testing::Values(ExecLineCase{"spaces", {"host_args", "a", "b"}},
                      ExecLineCase{"trailing", {"host_args", "a", "b"}},
                      ExecLineCase{"leading", {"host_args", "a"}},
                      ExecLineCase{"words64", host_args_with(63, "w")},
                      ExecLineCase{"long", host_args_with(1, std::string(4000, 'x'))},
                      ExecLineCase{"words65", {}}, ExecLineCase{"too_long", {}},
                      ExecLineCase{"empty", {}}, ExecLineCase{"blank", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The program headers of one image, as `readelf -lW` shows them.
struct Segment {
  std::string type;
  std::uint64_t file_size = 0;
  std::string flags;
  std::string sections;
};

static std::string command_output(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buffer[4096];
  std::size_t got;
  while (pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, got);
  return text;
}

static bool is_segment_type(const std::string &word) {
  return !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
}

// Rows look like "LOAD 0x000000 0x08048000 0x08048000 0x00123 0x00123 R E 0x1000";
// the mapping rows that follow like "00 .text .rodata".
static std::vector<Segment> program_headers(const std::filesystem::path &image) {
  std::istringstream lines(command_output("readelf -lW '" + image.string() + "'"));
  std::vector<Segment> segments;
  std::string line;
  bool mapping = false;
  std::size_t next = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (line.find("Section to Segment mapping") != std::string::npos) mapping = true;
    if (!mapping && is_segment_type(first) && line.find(" 0x") != std::string::npos) {
      Segment segment;
      segment.type = first;
      std::string offset, virt, phys, file_size, memory_size, flag;
      words >> offset >> virt >> phys >> file_size >> memory_size;
      segment.file_size = std::stoull(file_size, nullptr, 16);
      std::vector<std::string> rest;
      while (words >> flag) rest.push_back(flag);
      for (std::size_t i = 0; i + 1 < rest.size(); i++) segment.flags += (i ? " " : "") + rest[i];
      segments.push_back(segment);
    } else if (mapping && first.size() == 2 && std::isdigit(static_cast<unsigned char>(first[0])) &&
               next < segments.size()) {
      std::getline(words, segments[next++].sections);
    }
  }
  return segments;
}

TEST(ProgramImage, HasOneCodeSegmentAndOneEmptyDataSegment) {
  std::size_t images = 0;
  for (const auto &entry : std::filesystem::directory_iterator(testing::bin_dir())) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    images++;
    const auto segments = program_headers(entry.path());
    std::vector<Segment> loads;
    for (const auto &segment : segments) {
      EXPECT_NE(segment.type, "INTERP");
      EXPECT_NE(segment.type, "DYNAMIC");
      if (segment.type == "LOAD") loads.push_back(segment);
    }
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].flags, "R E");
    EXPECT_THAT(loads[0].sections, ::testing::HasSubstr(".text"));
    for (const auto &segment : segments) {
      if (segment.sections == loads[0].sections) continue;
      EXPECT_THAT(segment.sections, Not(::testing::HasSubstr(".rodata")));
    }
    EXPECT_EQ(loads[1].flags, "RW");
    EXPECT_EQ(loads[1].file_size, 0u);
  }
  EXPECT_GT(images, 0u);
}

// The check reads the file, so an image cut short while it is checked is
// refused (or seen whole), never a crash of the host.
TEST(ImageCheck, SurvivesItsFileCutShortMeanwhile) {
  testing::ScratchDir scratch;
  const auto path = scratch.copy(testing::bin_dir() + "/host_status", "image");
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string plan = check_image(fd).load_plan;
  ASSERT_NE(plan, "");

  std::atomic<bool> done = false;
  std::thread cutter([&] {
    while (!done) {
      if (ftruncate(fd, 0) != 0 || pwrite(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
        break;
    }
  });
  int refused = 0;
  for (int i = 0; i < 20000; i++) {
    const ImageVerdict verdict = check_image(fd);
    if (!verdict.error.empty())
      refused++;
    else
      ASSERT_EQ(verdict.load_plan, plan);
  }
  done = true;
  cutter.join();
  close(fd);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vorlan
