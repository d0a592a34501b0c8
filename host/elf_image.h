// Which files may run as Vorlan user programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

// A program name is a plain file name: not empty, no '/', not "." or "..".
bool is_program_name(std::string_view name);

// Checks that the open file FD is an i386 executable the host may start: a
// 32-bit little-endian ELF of type ET_EXEC for EM_386, with no interpreter, no
// dynamic section, and loadable segments that lie in the file and below 3 GiB.
// Returns why it is refused, or nothing when it is fine.
std::optional<std::string> check_image(int fd);

}  // namespace vorlan
