#!/usr/bin/env bash
# kit_test.sh BUILD_DIR VERSION: installs the kit of BUILD_DIR into a
# temporary prefix, moves the prefix elsewhere (nothing may depend on where
# it was installed), then builds and runs C and C++ programs of a project
# outside the tree with vorlan-cc and with find_package(Vorlan).  With
# --package it does the same with the Debian package's files, unpacked
# into a dpkg root of its own.
set -euo pipefail

build=$(readlink -f "$1")
version=$2
mode=${3:-install}
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlan-kit.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "kit_test: $*" >&2; exit 1; }

# expect_output WHAT EXPECTED COMMAND...: runs COMMAND, whose standard output
# must be EXPECTED exactly.
expect_output() {
  local what=$1 expected=$2
  shift 2
  local seen
  seen=$("$@") || fail "$what: exit status $?"
  [[ $seen == "$expected" ]] || fail "$what: expected [$expected], saw [$seen]"
}

install_kit() {
  cmake --install "$build" --prefix "$work/installed" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
  mv "$work/installed" "$work/moved"
  echo "$work/moved"
}

install_package() {
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" > package.log 2>&1) ||
    { cat "$work/package.log" >&2; fail "cpack failed"; }
  local deb
  deb=$(ls "$work"/package/*.deb)
  dpkg-deb --field "$deb" Package Version Depends > "$work/fields"
  grep -q "^Version: $version" "$work/fields" || fail "package version: $(cat "$work/fields")"
  # An empty dpkg database of its own: the system's is not touched.
  local root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --force-not-root --force-depends --root="$root" --log=/dev/null -i "$deb" > "$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  dpkg --force-not-root --root="$root" -s vorlan | grep -q "^Status: install ok installed" ||
    fail "dpkg does not list vorlan as installed"
  echo "$root/usr"
}

if [[ $mode == --package ]]; then prefix=$(install_package); else prefix=$(install_kit); fi

for file in bin/vorlan bin/vorlan-cc bin/backtrace bin/treespawner-judge \
            lib/vorlan/libvorlan.a lib/vorlan/debug.o lib/vorlan/user.ld \
            include/vorlan/stdio.h include/vorlan/user/syscall.h \
            lib/vorlan/bin/treespawner lib/cmake/Vorlan/VorlanConfig.cmake; do
  [[ -e $prefix/$file ]] || fail "not installed: $file"
done
# No text file may name the build tree or the source tree.
if grep -rIl -e "$build" -e "$(dirname "$(dirname "$here")")" "$prefix" > "$work/baked"; then
  fail "paths of the build baked into: $(cat "$work/baked")"
fi

expect_output "vorlan-cc --version" "vorlan $version" "$prefix/bin/vorlan-cc" --version

# The project, copied outside the tree.
cp -r "$here/project" "$work/project"
cd "$work/project"

# vorlan-cc: C alone, C and C++ together, and separate compiles then a link.
"$prefix/bin/vorlan-cc" -O2 -g -Wall -Wextra -Werror -o hello hello.c
expect_output "hello.c by vorlan-cc" "hello, kit: 2 words" "$prefix/bin/vorlan" ./hello kit
"$prefix/bin/vorlan-cc" -O2 -Wall -DUNUSED=1 -I. -o greet greet.cc names.c
expect_output "greet.cc + names.c by vorlan-cc" $'greet: Ada\ngreet: Grace\n2 names, longest 5' \
  "$prefix/bin/vorlan" ./greet Ada Grace
"$prefix/bin/vorlan-cc" -c -g names.c -o names.o
"$prefix/bin/vorlan-cc" -c -O1 greet.cc
"$prefix/bin/vorlan-cc" -o greet2 greet.o names.o
expect_output "objects linked by vorlan-cc" $'greet: x\n1 names, longest 1' \
  "$prefix/bin/vorlan" ./greet2 x

# gcc's messages and status are the driver's.
printf 'int main (void) { return missing; }\n' > broken.c
if "$prefix/bin/vorlan-cc" -c broken.c 2> driver.err; then fail "broken.c compiled"; fi
gcc -m32 -nostdinc -c broken.c 2> gcc.err || true
cmp -s driver.err gcc.err || fail "vorlan-cc changed gcc's messages: $(diff driver.err gcc.err)"

# find_package(Vorlan): configure, build, and run the project's tests, which
# run the programs under the imported host.
cmake -S . -B build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  > "$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }
cmake --build build > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build failed"; }
ctest --test-dir build --output-on-failure > "$work/ctest.log" ||
  { cat "$work/ctest.log" >&2; fail "the project's tests failed"; }

# The installed example in C, which starts its children from its own directory.
seen=$("$prefix/bin/vorlan" "$prefix/lib/vorlan/bin/countdown" 2) && status=0 || status=$?
[[ $status == 2 && $seen == $'2 ...\n1 ...\n0 liftoff' ]] ||
  fail "countdown 2: status $status, console [$seen]"

# The judge finds the installed treespawner by itself.
"$prefix/bin/treespawner-judge" -- x 2 1 > "$work/judge.log" 2>&1 ||
  { cat "$work/judge.log" >&2; fail "treespawner-judge failed"; }
grep -q "^GOOD" "$work/judge.log" || fail "treespawner-judge: no verdict"

echo "kit_test: $mode: all good"
