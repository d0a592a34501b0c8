# The kit: vorlan-cc, the install rules, the CMake package and the Debian
# package.  Installed paths are fixed under the prefix (the user side is i386
# whatever the host's multiarch directory), and every installed file finds the
# others relative to itself, so an install works from any prefix.

include(CMakePackageConfigHelpers)

set(VORLAN_INSTALL_INCLUDEDIR include/vorlan)
set(VORLAN_INSTALL_LIBDIR lib/vorlan)
set(VORLAN_INSTALL_PROGRAMDIR lib/vorlan/bin)
set(VORLAN_INSTALL_CMAKEDIR lib/cmake/Vorlan)

# vorlan-cc: one script for the build tree (absolute paths into it) and one
# for an install (paths from its own location).
list(JOIN VORLAN_USER_FLAGS " " VORLAN_CC_FLAGS)
list(JOIN VORLAN_USER_LINKER_FLAGS " " VORLAN_CC_LINK_FLAGS)
list(JOIN VORLAN_USER_CXX_STANDARD " " VORLAN_CC_CXX_FLAGS)
list(JOIN VORLAN_USER_CXX_ONLY_FLAGS " " VORLAN_CC_CXX_ONLY_FLAGS)
configure_file(cmake/vorlan.specs ${PROJECT_BINARY_DIR}/vorlan.specs @ONLY)

function(vorlan_cc_script output locations)
  set(VORLAN_CC_LOCATIONS "${locations}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vorlan-cc.in ${output} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endfunction()

vorlan_cc_script(${PROJECT_BINARY_DIR}/vorlan-cc "\
include_dir='${PROJECT_SOURCE_DIR}/lib'
library_dir='${PROJECT_BINARY_DIR}'
script_dir='${PROJECT_SOURCE_DIR}/lib/user'
specs='${PROJECT_BINARY_DIR}/vorlan.specs'")
vorlan_cc_script(${PROJECT_BINARY_DIR}/install/vorlan-cc "\
self=$(readlink -f -- \"$0\") || exit 125
prefix=$(dirname -- \"$(dirname -- \"$self\")\")
include_dir=\"$prefix/${VORLAN_INSTALL_INCLUDEDIR}\"
library_dir=\"$prefix/${VORLAN_INSTALL_LIBDIR}\"
script_dir=\"$library_dir\"
specs=\"$library_dir/vorlan.specs\"")

install(PROGRAMS ${PROJECT_BINARY_DIR}/install/vorlan-cc DESTINATION bin)

# The user library, its linker script, the abort report alone and the specs.
install(TARGETS vorlan_user_lib EXPORT VorlanTargets ARCHIVE DESTINATION ${VORLAN_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_BINARY_DIR}/debug.o
  ${VORLAN_USER_LINKER_SCRIPT}
  ${PROJECT_BINARY_DIR}/vorlan.specs
  DESTINATION ${VORLAN_INSTALL_LIBDIR})

# The headers, laid out as under lib/: <stdio.h>, <user/syscall.h>, ...
install(DIRECTORY lib/ DESTINATION ${VORLAN_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# The example programs; treespawner-judge runs the treespawner found here.
install(TARGETS hello treespawner countdown DESTINATION ${VORLAN_INSTALL_PROGRAMDIR})

# The CMake package: find_package(Vorlan) gives add_vorlan_program, the
# library as Vorlan::user and the commands as imported executables.
install(EXPORT VorlanTargets NAMESPACE Vorlan:: DESTINATION ${VORLAN_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/VorlanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/VorlanConfig.cmake
  INSTALL_DESTINATION ${VORLAN_INSTALL_CMAKEDIR}
  PATH_VARS VORLAN_INSTALL_LIBDIR VORLAN_INSTALL_PROGRAMDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/VorlanConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/install/VorlanConfig.cmake
  ${PROJECT_BINARY_DIR}/install/VorlanConfigVersion.cmake
  DESTINATION ${VORLAN_INSTALL_CMAKEDIR})

# `make package`: a Debian package of the same files, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlan)
set(CPACK_PACKAGE_VENDOR "The Vorlan project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Vorlan user-side kit: the host that runs Vorlan programs on Linux, gcc driver, library, headers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vorlan developers <vorlan@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The host's and tools' shared libraries, as dpkg-shlibdeps finds them, and
# the compiler that vorlan-cc and add_vorlan_program drive.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gcc, g++")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, graphviz")
include(CPack)
