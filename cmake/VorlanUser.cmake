# Building freestanding i386 Vorlan user programs with the system g++.

set(VORLAN_USER_COMPILE_OPTIONS
  -m32 -march=i686 -mgeneral-regs-only
  -std=c++20 -O2 -g
  -ffreestanding -nostdinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
  -fno-pic -fno-pie
  # Frame records in every routine, so that a backtrace can walk them.
  -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer -fno-optimize-sibling-calls
  # Keeps a check's failure path inside its routine, not in a split-off
  # "NAME.part.N" frame that a backtrace would show instead.
  -fno-partial-inlining
  # Keeps the compiler from turning the library's own byte loops into calls
  # of memcpy or memset.
  -fno-tree-loop-distribute-patterns
  # Source paths in reports read as a build from examples/ names them.
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=../
  -Wall -Wextra -Werror)

set(VORLAN_USER_LINK_OPTIONS
  -m32 -nostdlib -static -no-pie
  -Wl,-T,${PROJECT_SOURCE_DIR}/lib/user/user.ld
  -Wl,--build-id=none -Wl,--no-dynamic-linker
  # _start lives in the library archive; the entry alone would not pull it in.
  -Wl,-u,_start)

set(VORLAN_USER_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/lib)

# Compile options for any target built for the user side.
function(vorlan_user_target_options target)
  target_compile_options(${target} PRIVATE ${VORLAN_USER_COMPILE_OPTIONS})
  target_include_directories(${target} PRIVATE ${VORLAN_USER_INCLUDE_DIRS})
endfunction()

# add_vorlan_program(NAME SOURCE...): a user program linked with the user
# library, written to build/bin/NAME.
function(add_vorlan_program name)
  add_executable(${name} ${ARGN})
  vorlan_user_target_options(${name})
  target_link_options(${name} PRIVATE ${VORLAN_USER_LINK_OPTIONS})
  target_link_libraries(${name} PRIVATE vorlan_user_lib)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/lib/user/user.ld)
endfunction()
