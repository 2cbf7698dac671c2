#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR), builds a C host against the
# installed library through pkg-config and through find_package(quodex), runs
# both on the sample store, and runs the installed tool from elsewhere, also
# after the installed tree is moved.
#   install_test.sh BUILD_DIR SAMPLE_STORE WORK VERSION LIBDIR CC
set -euo pipefail
build=$1 store=$2 work=$3 version=$4 libdir=$5 cc=$6
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Where the program's loader finds libquodex.so.1 (a real path).
library_of() {
  local found
  found=$(ldd "$1" | sed -n 's/^\s*libquodex\.so\.1 => \(\S*\) .*/\1/p')
  [ -n "$found" ] && realpath "$found"
}

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
root=$work/root
prefix=/usr/local
staged=$root$prefix
# Only what the test sets reaches the installed programs.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

# What is installed, and the library's names.
for file in bin/quodex include/quodex.h include/quodex_debug.h include/quodex_version.h \
  "$libdir/pkgconfig/quodex.pc" "$libdir/cmake/quodex/quodexConfig.cmake" \
  "$libdir/cmake/quodex/quodexConfigVersion.cmake" "$libdir/cmake/quodex/quodexTargets.cmake"; do
  [ -f "$staged/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$staged/$libdir/libquodex.so")" = libquodex.so.1 ] || fail "dev symlink"
real=$(readlink "$staged/$libdir/libquodex.so.1")
[[ $real =~ ^libquodex\.so\.1\.[0-9]+\.[0-9]+$ ]] || fail "libquodex.so.1 points at '$real'"
[ -f "$staged/$libdir/$real" ] || fail "$real missing"
readelf -d "$staged/$libdir/$real" | grep -q 'Library soname: \[libquodex.so.1\]' ||
  fail "SONAME is not libquodex.so.1"
grep -q "define QUODEX_VERSION_STRING \"$version\"" "$staged/include/quodex_version.h" ||
  fail "installed version header"
if grep -rqF "$build" "$staged/include" "$staged/$libdir/pkgconfig" "$staged/$libdir/cmake"; then
  fail "an installed header or package file names the build tree"
fi

# The host through pkg-config, with the staging root as its sysroot.
export PKG_CONFIG_LIBDIR=$staged/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
[ "$(pkg-config --modversion quodex)" = "$version" ] || fail "pkg-config version"
flags=$(pkg-config --cflags --libs quodex)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "$here/host.c" $flags -o "$work/host-pkgconfig" ||
  fail "building the host with pkg-config ($flags)"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

# The host through the CMake package.
cmake -S "$here/host_project" -B "$work/host-cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$staged" -DQUODEX_EXPECTED_VERSION="$version" >"$work/host-cmake.log" ||
  { cat "$work/host-cmake.log"; fail "configuring the host with find_package"; }
cmake --build "$work/host-cmake" >>"$work/host-cmake.log" ||
  { cat "$work/host-cmake.log"; fail "building the host with find_package"; }
grep -q "quodex_DIR:PATH=$staged/$libdir/cmake/quodex" "$work/host-cmake/CMakeCache.txt" ||
  fail "find_package found another quodex"

# Both hosts browse and play alike, each with the installed library.
for host in host-pkgconfig host-cmake/host; do
  [ "$(LD_LIBRARY_PATH=$staged/$libdir library_of "$work/$host")" = "$(realpath "$staged/$libdir/$real")" ] ||
    fail "$host does not load the installed library"
  LD_LIBRARY_PATH=$staged/$libdir "$work/$host" "$store" >"$work/$(basename "$host").out" ||
    fail "$host on the sample store"
done
diff "$work/host-pkgconfig.out" "$work/host.out" || fail "the hosts differ"
grep -q "^headers $version " "$work/host.out" || fail "the host's version macros"
grep -q '^day ' "$work/host.out" || fail "no day listed"
grep -q '^  fragment ' "$work/host.out" || fail "no fragment listed"
grep -qE '^played channel [0-9]+: [1-9][0-9]* key' "$work/host.out" || fail "nothing played"

# The installed tool, run from elsewhere: its library by its own RUNPATH,
# nothing from the build tree.
tool=$staged/bin/quodex
readelf -d "$tool" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./'"$libdir"'\]' || fail "the tool's RUNPATH"
mkdir -p "$work/elsewhere"
cd "$work/elsewhere"
[ "$(library_of "$tool")" = "$(realpath "$staged/$libdir/$real")" ] || fail "the tool's library"
"$tool" --version >"$work/version.out" || fail "quodex --version"
grep -qx "quodex $version" "$work/version.out" || fail "--version: the tool's version"
grep -qx "libquodex $version" "$work/version.out" || fail "--version: the library's version"
grep -qE '^FFmpeg .*\(libavformat [0-9]+\.[0-9]+\.[0-9]+, libavcodec [0-9]+\.[0-9]+\.[0-9]+, libavutil [0-9]+\.[0-9]+\.[0-9]+\)$' \
  "$work/version.out" || fail "--version: FFmpeg"
grep -qE '^OpenSSL [0-9]+\.[0-9]+' "$work/version.out" || fail "--version: OpenSSL"
grep -qE '^CLI11 [0-9.]+, nlohmann-json [0-9.]+, pugixml [0-9.]+, libmicrohttpd [0-9.]+$' \
  "$work/version.out" || fail "--version: the other libraries"
"$tool" ls "$store" >"$work/ls.out" || fail "the installed tool's ls"
"$build/bin/quodex" ls "$store" >"$work/ls-build.out"
diff "$work/ls-build.out" "$work/ls.out" || fail "the installed tool lists otherwise"
[ -s "$work/ls.out" ] || fail "ls listed nothing"

# The installed tree moved: the tool still finds its library beside it.
mv "$root" "$work/moved"
"$work/moved$prefix/bin/quodex" ls "$store" >"$work/ls-moved.out" || fail "the moved tool"
diff "$work/ls.out" "$work/ls-moved.out" || fail "the moved tool lists otherwise"
echo "install: ok"
