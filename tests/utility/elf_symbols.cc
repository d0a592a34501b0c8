/*
 * Collects the defined functions of an ELF file through libelf and finds the one that holds an
 * address. function_symbols copies names and ranges into a vector that outlives the file handle,
 * and function_at scans that vector from the front. A file without function symbols throws, while
 * an unmatched address gives "".
 */
#include "elf_symbols.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace vorlan::testing {

namespace {

struct FileCloser {
  void operator()(const int *fd) const { close(*fd); }
};

}  // namespace

std::vector<FunctionSymbol> function_symbols(const std::string &path) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is unusable");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  // Declared before elf and so destroyed after it: elf_end runs while the descriptor is still
  // open, on a throw as well.
  std::unique_ptr<const int, FileCloser> fd_owner(&fd);
  std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_begin(fd, ELF_C_READ, nullptr), &elf_end);
  if (!elf) throw std::runtime_error(path + ": " + elf_errmsg(-1));

  std::vector<FunctionSymbol> symbols;
  for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf.get(), section)) != nullptr;) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data *data = elf_getdata(section, nullptr);
    std::size_t count = header.sh_entsize ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; data && i < count; i++) {
      GElf_Sym symbol;
      if (!gelf_getsym(data, static_cast<int>(i), &symbol) ||
          GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF)
        continue;
      const char *name = elf_strptr(elf.get(), header.sh_link, symbol.st_name);
      symbols.push_back({name ? name : "", symbol.st_value, symbol.st_size});
    }
  }
  if (symbols.empty()) throw std::runtime_error(path + ": no function symbols");
  return symbols;
}

std::string function_at(const std::vector<FunctionSymbol> &symbols, std::uint64_t address) {
  // The end is exclusive: start 0x100 and size 0x10 hold 0x10f but not 0x110, and a symbol of size
  // 0 matches nothing.
  for (const FunctionSymbol &symbol : symbols)
    if (address >= symbol.start && address < symbol.start + symbol.size) return symbol.name;
  return "";
}

}  // namespace vorlan::testing
