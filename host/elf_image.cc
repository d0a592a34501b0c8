#include "elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlan {
namespace {

// User programs live below the top gigabyte, as on the Vorlan kernel.
constexpr std::uint64_t user_limit = 0xC0000000;

void set_elf_version() {
  static std::once_flag version_set;
  std::call_once(version_set, [] { elf_version(EV_CURRENT); });
}

struct ElfCloser {
  void operator()(Elf *elf) const { elf_end(elf); }
};

constexpr std::uint64_t page_size = 4096;
// The loader takes no more segments than this.
constexpr std::size_t most_segments = 16;
// Nor more rewritten kernel call sites (the library has about twenty).
constexpr std::size_t most_call_sites = 64;

std::string hex(std::uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Linux maps nothing below vm.mmap_min_addr for a process without
// CAP_SYS_RAWIO, which no user process holds.  Read once (with one read: a
// stream would cost every run its buffer and locale); when it cannot be
// read, Linux's usual value on x86.
std::uint64_t lowest_mappable_address() {
  static const std::uint64_t lowest = [] {
    std::uint64_t value = 65536;
    const int fd = open("/proc/sys/vm/mmap_min_addr", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return value;
    char text[32];
    const ssize_t got = read(fd, text, sizeof text);
    close(fd);
    if (got > 0) std::from_chars(text, text + got, value);
    return value;
  }();
  return lowest;
}

std::optional<std::string> check_segment(const GElf_Phdr &phdr, std::uint64_t file_size) {
  if (phdr.p_filesz > phdr.p_memsz) return "a segment is larger in the file than in memory";
  if (phdr.p_memsz > 0 && phdr.p_vaddr / page_size * page_size < lowest_mappable_address())
    return "a segment lies below the lowest address Linux maps (vm.mmap_min_addr " +
           std::to_string(lowest_mappable_address()) + ")";
  if (phdr.p_offset + phdr.p_filesz > file_size) return "a segment lies past the end of the file";
  if (phdr.p_vaddr + phdr.p_memsz > user_limit || phdr.p_vaddr + phdr.p_memsz < phdr.p_vaddr)
    return "a segment lies outside user memory";
  if (phdr.p_filesz > 0 && phdr.p_offset % page_size != phdr.p_vaddr % page_size)
    return "a segment's file offset and address disagree within a page";
  return std::nullopt;
}

// The pages [first, last] that SEGMENTS cover must not meet: each is mapped
// on its own.
bool pages_shared(std::vector<GElf_Phdr> segments) {
  std::sort(segments.begin(), segments.end(), [](const auto &a, const auto &b) { return a.p_vaddr < b.p_vaddr; });
  for (std::size_t i = 1; i < segments.size(); i++) {
    const GElf_Phdr &before = segments[i - 1];
    if (before.p_memsz > 0 && (before.p_vaddr + before.p_memsz - 1) / page_size >= segments[i].p_vaddr / page_size)
      return true;
  }
  return false;
}

std::uint64_t loads_bytes(const std::vector<GElf_Phdr> &loads) {
  std::uint64_t bytes = 0;
  for (const GElf_Phdr &s : loads) bytes += segment_bytes(s.p_vaddr, s.p_memsz);
  return bytes;
}

// Linux refuses to map a file as executable from a file system mounted noexec.
bool maps_code_from_noexec_file(int fd, const std::vector<GElf_Phdr> &loads) {
  struct statvfs fs;
  if (fstatvfs(fd, &fs) != 0 || !(fs.f_flag & ST_NOEXEC)) return false;
  return std::any_of(loads.begin(), loads.end(), [](const auto &s) { return (s.p_flags & PF_X) && s.p_filesz > 0; });
}

// Whether SIZE bytes at OFFSET lie in a file of FILE_SIZE bytes.
bool in_file(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The words of the section named NAME: none when the image has no such
// section, or no section table in the file (which Linux never reads).
// Nothing when what lies in the file cannot be read: it was cut short
// meanwhile.
std::optional<std::vector<std::uint32_t>> section_words(Elf *elf, const GElf_Ehdr &ehdr, std::uint64_t file_size,
                                                        const char *name) {
  const std::vector<std::uint32_t> none;
  if (ehdr.e_shnum == 0 || ehdr.e_shentsize != sizeof(Elf32_Shdr) || ehdr.e_shstrndx >= ehdr.e_shnum ||
      !in_file(ehdr.e_shoff, std::uint64_t{ehdr.e_shnum} * sizeof(Elf32_Shdr), file_size))
    return none;
  GElf_Shdr names;
  if (gelf_getshdr(elf_getscn(elf, ehdr.e_shstrndx), &names) == nullptr) return std::nullopt;
  if (names.sh_type != SHT_STRTAB || !in_file(names.sh_offset, names.sh_size, file_size)) return none;
  for (Elf_Scn *section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) return std::nullopt;
    if (header.sh_type != SHT_PROGBITS || header.sh_name >= names.sh_size) continue;
    const char *found = elf_strptr(elf, ehdr.e_shstrndx, header.sh_name);
    if (found == nullptr) return std::nullopt;
    if (std::strcmp(found, name) != 0) continue;
    if (!in_file(header.sh_offset, header.sh_size, file_size)) return none;
    Elf_Data *data = elf_rawdata(section, nullptr);
    if (data == nullptr || (data->d_buf == nullptr && data->d_size > 0)) return std::nullopt;
    std::vector<std::uint32_t> words(data->d_size / 4);
    std::memcpy(words.data(), data->d_buf, words.size() * 4);
    return words;
  }
  return none;
}

// The call sites the image lists that may be rewritten: each the library's
// call as it stands, in the file's bytes of code that is never writable.
// Anything else listed keeps its trap.  Nothing when the file cannot be read
// whole (it was cut short meanwhile).
std::optional<std::vector<CallSite>> rewritable_call_sites(int fd, Elf *elf, const GElf_Ehdr &ehdr,
                                                          std::uint64_t file_size,
                                                          const std::vector<GElf_Phdr> &loads) {
  std::optional<std::vector<std::uint32_t>> section = section_words(elf, ehdr, file_size, ".vorlan.call_sites");
  if (!section) return std::nullopt;
  std::vector<std::uint32_t> &listed = *section;
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  std::vector<CallSite> sites;
  for (const GElf_Phdr &s : loads) {
    if (!(s.p_flags & PF_X) || (s.p_flags & PF_W) || s.p_filesz == 0) continue;
    auto first = std::lower_bound(listed.begin(), listed.end(), s.p_vaddr);
    auto last = std::lower_bound(first, listed.end(), s.p_vaddr + s.p_filesz);
    if (first == last) continue;
    std::vector<std::uint8_t> code(s.p_filesz);
    if (pread(fd, code.data(), code.size(), static_cast<off_t>(s.p_offset)) != static_cast<ssize_t>(code.size()))
      return std::nullopt;
    for (auto site = first; site != last && sites.size() < most_call_sites; ++site)
      if (is_library_call(code, *site - s.p_vaddr)) sites.push_back({*site, s.p_offset + (*site - s.p_vaddr)});
  }
  return sites;
}

ImageVerdict check_segments(int fd, Elf *elf, const GElf_Ehdr &ehdr, std::uint64_t file_size) {
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return {"unreadable program headers", ""};
  std::vector<GElf_Phdr> loads;
  for (std::size_t i = 0; i < count; i++) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr) return {"unreadable program header", ""};
    if (phdr.p_type == PT_INTERP) return {"has an interpreter", ""};
    if (phdr.p_type == PT_DYNAMIC) return {"has a dynamic section", ""};
    if (phdr.p_type != PT_LOAD) continue;
    if (auto refused = check_segment(phdr, file_size)) return {*refused, ""};
    if (phdr.p_memsz > 0) loads.push_back(phdr);
  }
  if (loads.empty()) return {"no loadable segment", ""};
  if (loads.size() > most_segments) return {"more than " + std::to_string(most_segments) + " loadable segments", ""};
  if (pages_shared(loads)) return {"two segments share a page", ""};
  if (maps_code_from_noexec_file(fd, loads)) return {"lies on a file system mounted noexec", ""};

  std::string plan = hex(ehdr.e_entry) + " " + hex(loads.size());
  for (const GElf_Phdr &s : loads)
    plan += " " + hex(s.p_vaddr) + " " + hex(s.p_memsz) + " " + hex(s.p_offset) + " " + hex(s.p_filesz) + " " +
            hex(s.p_flags & (PF_R | PF_W | PF_X));
  std::optional<std::vector<CallSite>> sites = rewritable_call_sites(fd, elf, ehdr, file_size, loads);
  if (!sites) return {"cannot be read", ""};
  std::uint64_t mapped = 0;
  for (const GElf_Phdr &s : loads) mapped = std::max<std::uint64_t>(mapped, s.p_offset + s.p_filesz);
  return {"", plan, loads_bytes(loads), std::move(*sites), mapped};
}

}  // namespace

std::uint64_t segment_bytes(std::uint64_t vaddr, std::uint64_t memsz) {
  if (memsz == 0) return 0;
  const std::uint64_t first = vaddr / page_size, last = (vaddr + memsz - 1) / page_size;
  return (last - first + 1) * page_size;
}

std::uint64_t loaded_bytes(int fd) {
  set_elf_version();
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
  std::size_t count = 0;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || elf_getphdrnum(elf.get(), &count) != 0) return 0;
  std::vector<GElf_Phdr> loads;
  for (std::size_t i = 0; i < count; i++) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &phdr) != nullptr && phdr.p_type == PT_LOAD)
      loads.push_back(phdr);
  }
  return loads_bytes(loads);
}

bool is_program_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

ImageVerdict check_image(int fd) {
  set_elf_version();

  struct stat st;
  auto refused = [](const char *why) { return ImageVerdict{why, ""}; };
  if (fstat(fd, &st) != 0) return refused("cannot be read");
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");

  // Read, not mapped: a file truncated while it is checked must not end the
  // host with SIGBUS.
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return refused("not an ELF file");
  if (gelf_getclass(elf.get()) != ELFCLASS32) return refused("not a 32-bit ELF file");
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) return refused("unreadable ELF header");
  if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) return refused("not little-endian");
  if (ehdr.e_machine != EM_386) return refused("not an i386 program");
  if (ehdr.e_type != ET_EXEC) return refused("not an executable (ET_EXEC)");
  if (ehdr.e_entry == 0 || ehdr.e_entry >= user_limit) return refused("entry point outside user memory");
  // libelf reads the entries at their own size whatever the header says;
  // Linux refuses such an image, and so does the host.
  if (ehdr.e_phentsize != sizeof(Elf32_Phdr)) return refused("program headers of the wrong size");
  // Nor does Linux read more than 64 KiB of them, nor a count kept elsewhere
  // (PN_XNUM, which libelf follows to the first section header).
  if (ehdr.e_phnum > 65536 / sizeof(Elf32_Phdr)) return refused("more program headers than Linux reads");
  return check_segments(fd, elf.get(), ehdr, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace vorlan
