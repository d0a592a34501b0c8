# Building freestanding i386 Vorlan user programs with the system gcc and g++.

# For every user-side source, C or C++.
set(VORLAN_USER_FLAGS
  -m32 -march=i686 -mgeneral-regs-only
  -ffreestanding -nostdinc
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
  -fno-tree-loop-distribute-patterns)

# C++ has no run time here: no exceptions, RTTI or static constructors.
set(VORLAN_USER_CXX_STANDARD -std=c++20)
set(VORLAN_USER_CXX_ONLY_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(VORLAN_USER_CXX_FLAGS ${VORLAN_USER_CXX_STANDARD} ${VORLAN_USER_CXX_ONLY_FLAGS})
set(VORLAN_USER_C_FLAGS -std=gnu17)

# Only inside this tree: warnings as errors, and source paths in reports read
# as a build from examples/ names them.
set(VORLAN_USER_TREE_FLAGS
  -O2 -g
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=../
  -Wall -Wextra -Werror)

# Every C++ option of the tree's own user-side code (the loader takes these).
set(VORLAN_USER_COMPILE_OPTIONS
  ${VORLAN_USER_FLAGS} ${VORLAN_USER_CXX_FLAGS} ${VORLAN_USER_TREE_FLAGS})

set(VORLAN_USER_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/lib/user/user.ld)
set(VORLAN_USER_LINKER_FLAGS
  -Wl,--build-id=none -Wl,--no-dynamic-linker
  # _start lives in the library archive; the entry alone would not pull it in.
  -Wl,-u,_start)
set(VORLAN_USER_LINK_FLAGS -m32 -nostdlib -static -no-pie ${VORLAN_USER_LINKER_FLAGS})

set(VORLAN_USER_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/lib)

# The user-side options of TARGET's C and C++ sources, as SCOPE (PRIVATE,
# PUBLIC or INTERFACE) of it.
function(vorlan_user_language_options target scope)
  target_compile_options(${target} ${scope}
    ${VORLAN_USER_FLAGS}
    "$<$<COMPILE_LANGUAGE:CXX>:${VORLAN_USER_CXX_FLAGS}>"
    "$<$<COMPILE_LANGUAGE:C>:${VORLAN_USER_C_FLAGS}>")
endfunction()

# Compile options for any target of this tree built for the user side.
function(vorlan_user_target_options target)
  vorlan_user_language_options(${target} PRIVATE)
  target_compile_options(${target} PRIVATE ${VORLAN_USER_TREE_FLAGS})
  target_include_directories(${target} PRIVATE ${VORLAN_USER_INCLUDE_DIRS})
endfunction()

# add_vorlan_program(NAME SOURCE...): a user program of C and C++ sources
# linked with the user library (whose usage requirements bring the link
# options), written to build/bin/NAME.
function(add_vorlan_program name)
  add_executable(${name} ${ARGN})
  vorlan_user_target_options(${name})
  target_link_libraries(${name} PRIVATE vorlan_user_lib)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    LINK_DEPENDS ${VORLAN_USER_LINKER_SCRIPT})
endfunction()
