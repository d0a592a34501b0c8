#include "elf_image.h"

#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace vorlan {
namespace {

// User programs live below the top gigabyte, as on the Vorlan kernel.
constexpr std::uint64_t user_limit = 0xC0000000;

struct ElfCloser {
  void operator()(Elf *elf) const { elf_end(elf); }
};

std::optional<std::string> check_segments(Elf *elf, std::uint64_t file_size) {
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return "unreadable program headers";
  bool any_load = false;
  for (std::size_t i = 0; i < count; i++) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr) return "unreadable program header";
    if (phdr.p_type == PT_INTERP) return "has an interpreter";
    if (phdr.p_type == PT_DYNAMIC) return "has a dynamic section";
    if (phdr.p_type != PT_LOAD) continue;
    any_load = true;
    if (phdr.p_filesz > phdr.p_memsz) return "a segment is larger in the file than in memory";
    if (phdr.p_offset + phdr.p_filesz > file_size) return "a segment lies past the end of the file";
    if (phdr.p_vaddr + phdr.p_memsz > user_limit || phdr.p_vaddr + phdr.p_memsz < phdr.p_vaddr)
      return "a segment lies outside user memory";
  }
  if (!any_load) return "no loadable segment";
  return std::nullopt;
}

}  // namespace

bool is_program_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::string> check_image(int fd) {
  static std::once_flag version_set;
  std::call_once(version_set, [] { elf_version(EV_CURRENT); });

  struct stat st;
  if (fstat(fd, &st) != 0) return "cannot be read";
  if (!S_ISREG(st.st_mode)) return "not a regular file";

  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) return "not an ELF file";
  if (gelf_getclass(elf.get()) != ELFCLASS32) return "not a 32-bit ELF file";
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) return "unreadable ELF header";
  if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) return "not little-endian";
  if (ehdr.e_machine != EM_386) return "not an i386 program";
  if (ehdr.e_type != ET_EXEC) return "not an executable (ET_EXEC)";
  if (ehdr.e_entry == 0 || ehdr.e_entry >= user_limit) return "entry point outside user memory";
  return check_segments(elf.get(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace vorlan
