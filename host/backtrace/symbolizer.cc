#include "symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vorlan::backtrace {

namespace {

const Dwfl_Callbacks offline_callbacks = {
    .find_elf = nullptr,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

std::string demangled(const char *name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? plain.get() : name;
}

// The name of a routine's DIE, looked up through the abstract instance or
// the declaration that an inlined or out-of-line copy refers to.
std::string die_name(Dwarf_Die *die) {
  Dwarf_Attribute attribute;
  const char *name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attribute));
  return name ? name : "??";
}

// The file and line from which the inlined routine of DIE was called.
void call_site(Dwarf_Die *cu, Dwarf_Die *die, Location &location) {
  Dwarf_Attribute attribute;
  Dwarf_Word file_index = 0, line = 0;
  Dwarf_Files *files = nullptr;
  std::size_t file_count = 0;
  location.file.clear();
  location.line = 0;
  if (dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attribute), &file_index) == 0 &&
      dwarf_getsrcfiles(cu, &files, &file_count) == 0 && file_index < file_count) {
    const char *file = dwarf_filesrc(files, file_index, nullptr, nullptr);
    if (file) location.file = file;
  }
  if (dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attribute), &line) == 0)
    location.line = static_cast<int>(line);
}

}  // namespace

Symbolizer::Symbolizer(const std::filesystem::path &program) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(program, error))
    throw std::runtime_error(program.string() + ": no such program");
  dwfl_ = dwfl_begin(&offline_callbacks);
  if (dwfl_)
    module_ = dwfl_report_offline(dwfl_, program.filename().c_str(), program.c_str(), -1);
  if (!module_) {
    std::string reason = dwfl_errmsg(-1);
    if (dwfl_) dwfl_end(dwfl_);
    throw std::runtime_error(program.string() + ": " + reason);
  }
  dwfl_report_end(dwfl_, nullptr, nullptr);
}

Symbolizer::~Symbolizer() { dwfl_end(dwfl_); }

std::vector<Location> Symbolizer::locate(std::uint64_t address) const {
  Location here;
  if (Dwfl_Line *line = dwfl_module_getsrc(module_, address)) {
    if (const char *file = dwfl_lineinfo(line, nullptr, &here.line, nullptr, nullptr, nullptr))
      here.file = file;
  }

  // The innermost routine that holds ADDRESS; when it is an inlined copy,
  // the scopes around that copy (in the routine it was inlined into) name
  // each caller in turn, out to the routine that holds them all.
  std::vector<Location> locations;
  Dwarf_Addr bias = 0;
  if (Dwarf_Die *cu = dwfl_module_addrdie(module_, address, &bias)) {
    Dwarf_Die *scopes = nullptr;
    int count = dwarf_getscopes(cu, address - bias, &scopes);
    for (int i = 0; i < count; i++) {
      int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) {
        here.function = die_name(&scopes[i]);
        locations.push_back(here);
        break;
      }
      if (tag == DW_TAG_inlined_subroutine) {
        Dwarf_Die *chain = nullptr;
        int length = dwarf_getscopes_die(&scopes[i], &chain);
        for (int j = 0; j < length; j++) {
          int outer = dwarf_tag(&chain[j]);
          if (outer != DW_TAG_inlined_subroutine && outer != DW_TAG_subprogram) continue;
          here.function = die_name(&chain[j]);
          locations.push_back(here);
          if (outer == DW_TAG_subprogram) break;
          call_site(cu, &chain[j], here);
        }
        std::free(chain);
        break;
      }
    }
    std::free(scopes);
  }

  // Without debugging information, the symbol table still names the routine.
  if (locations.empty()) {
    if (const char *symbol = dwfl_module_addrname(module_, address)) {
      here.function = demangled(symbol);
      locations.push_back(here);
    }
  }
  return locations;
}

}  // namespace vorlan::backtrace
