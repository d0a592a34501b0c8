#include "sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorlan {
namespace {

constexpr std::uintptr_t four_gib = std::uintptr_t{1} << 32;

[[noreturn]] void fail(const std::string &what, int error) {
  throw std::runtime_error("sandbox: " + what + ": " + std::strerror(error));
}

// A page of its own above 4 GiB holding the empty path.
const char *high_empty_path() {
  void *page = mmap(reinterpret_cast<void *>(0x7e0000000000), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) fail("mmap", errno);
  if (reinterpret_cast<std::uintptr_t>(page) < four_gib) fail("no page above 4 GiB", ENOMEM);
  static_cast<char *>(page)[0] = '\0';
  mprotect(page, 4096, PROT_READ);
  return static_cast<const char *>(page);
}

struct ContextReleaser {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

std::vector<sock_filter> build_filter(const char *exec_path) {
  std::unique_ptr<void, ContextReleaser> ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) fail("seccomp_init", ENOMEM);
  // Only the native x86_64 table is in the filter: a call through int $0x80
  // or sysenter comes with the i386 architecture and is killed as a bad one.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS))
    fail("seccomp_attr_set", -rc);
  if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(execveat), 2,
                                SCMP_A1(SCMP_CMP_EQ, reinterpret_cast<std::uintptr_t>(exec_path)),
                                SCMP_A4(SCMP_CMP_EQ, AT_EMPTY_PATH)))
    fail("seccomp_rule_add", -rc);

  int fd = memfd_create("vorlan-seccomp", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create", errno);
  std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
  if (int rc = seccomp_export_bpf(ctx.get(), fd)) fail("seccomp_export_bpf", -rc);
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0 || size % sizeof(sock_filter) != 0) fail("exported filter", EINVAL);
  std::vector<sock_filter> filter(static_cast<std::size_t>(size) / sizeof(sock_filter));
  if (pread(fd, filter.data(), static_cast<std::size_t>(size), 0) != size) fail("pread", errno);
  return filter;
}

}  // namespace

Sandbox::Sandbox() : exec_path_(high_empty_path()) {
  filter_ = build_filter(exec_path_);
  program_.len = static_cast<unsigned short>(filter_.size());
  program_.filter = filter_.data();
}

const Sandbox &sandbox() {
  static const Sandbox instance;
  return instance;
}

}  // namespace vorlan
