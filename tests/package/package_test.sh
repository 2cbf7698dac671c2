#!/usr/bin/env bash
# Builds the .debs from the build twice (they must be byte-identical), checks
# that each holds what its component's install rules install, owned by root,
# that they depend on each other with the exact version, and that lintian
# finds no error; as root, installs them, runs the tool, and purges them.
#   package_test.sh BUILD_DIR WORK VERSION CPACK
set -euo pipefail
build=$1 work=$2 version=$3 cpack=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
# Only what the test sets reaches the installed programs.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

for run in first second; do
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/$run" >"$work/$run.log" 2>&1 ||
    { cat "$work/$run.log"; fail "cpack ($run run)"; }
done

declare -A component_of=([quodex]=tool [libquodex1]=runtime [libquodex-dev]=development)
debs=()
for package in quodex libquodex1 libquodex-dev; do
  deb=$work/first/${package}_${version}_amd64.deb
  [ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/first")"
  cmp "$deb" "$work/second/$(basename "$deb")" || fail "$package: two builds differ"
  debs+=("$deb")

  # What the component's install rules put under /usr, files and links.
  stage=$work/stage/$package
  DESTDIR=$stage cmake --install "$build" --prefix /usr \
    --component "${component_of[$package]}" >/dev/null
  (cd "$stage" && find . ! -type d | sort) >"$work/$package.expected"
  dpkg-deb --contents "$deb" >"$work/$package.contents"
  grep -v '^d' "$work/$package.contents" | awk '{print $6}' | sort >"$work/$package.listed"
  diff -u "$work/$package.expected" "$work/$package.listed" ||
    fail "$package: contents differ from the install rules"
  not_root=$(awk '$2 != "root/root"' "$work/$package.contents")
  [ -z "$not_root" ] || fail "$package: files not owned by root: $not_root"
  grep -qx "./usr/share/doc/$package/copyright" "$work/$package.listed" ||
    fail "$package: no copyright file"
done

# The split: the tool, the library with its SONAME link, the development
# link with the headers, pkg-config file and CMake package.
has() {
  grep -Eq "$2" "$work/$1.listed" || fail "$1 lacks $2"
}
lacks() {
  ! grep -Eq "$2" "$work/$1.listed" || fail "$1 has $2"
}
has quodex '^\./usr/bin/quodex$'
has libquodex1 '^\./usr/lib/(.*/)?libquodex\.so\.1$'
has libquodex1 '^\./usr/lib/(.*/)?libquodex\.so\.1\.[0-9]+\.[0-9]+$'
lacks libquodex1 '\.so$|/include/'
has libquodex-dev '^\./usr/lib/(.*/)?libquodex\.so$'
has libquodex-dev '^\./usr/include/quodex\.h$'
has libquodex-dev '^\./usr/include/quodex_version\.h$'
has libquodex-dev '/pkgconfig/quodex\.pc$'
has libquodex-dev '/cmake/quodex/quodexConfig\.cmake$'
lacks libquodex-dev '\.so\.1'
lacks quodex 'libquodex|/include/'

field() {
  dpkg-deb --field "$work/first/$1_${version}_amd64.deb" "$2"
}
for package in quodex libquodex-dev; do
  depends=$(field "$package" Depends)
  grep -Fq "libquodex1 (= $version)" <<<"$depends" ||
    fail "$package does not depend on libquodex1 (= $version): $depends"
done
# From dpkg-shlibdeps: the C and C++ runtimes.
for package in quodex libquodex1; do
  depends=$(field "$package" Depends)
  grep -Eq '(^|, )libc6 \(>=' <<<"$depends" || fail "$package: Depends not from the binaries: $depends"
  grep -Eq '(^|, )libstdc\+\+6 \(>=' <<<"$depends" || fail "$package: no libstdc++6 in Depends: $depends"
done

if command -v lintian >/dev/null; then
  rc=0
  lintian --allow-root --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || rc=$?
  cat "$work/lintian.log"
  if [ "$rc" -ne 0 ] || grep -q '^E:' "$work/lintian.log"; then
    fail "lintian reports errors"
  fi
else
  echo "lintian: SKIPPED: not installed"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install: SKIPPED: installing the packages needs root"
  exit 0
fi
for package in quodex libquodex1 libquodex-dev; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    echo "install: SKIPPED: $package is installed already, and is left as it is"
    exit 0
  fi
done

purge() {
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge quodex libquodex-dev libquodex1 \
    >"$work/remove.log" 2>&1
}
trap 'purge || true' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }

[ "$(command -v quodex)" = /usr/bin/quodex ] || fail "quodex is $(command -v quodex)"
/usr/bin/quodex --version >"$work/version.txt" || fail "quodex --version"
grep -Fq "$version" "$work/version.txt" || fail "quodex --version: $(cat "$work/version.txt")"
loaded=$(ldd /usr/bin/quodex | sed -n 's/^\s*libquodex\.so\.1 => \(\S*\) .*/\1/p')
loaded=$(realpath -e "$loaded" 2>/dev/null || echo "$loaded")
case "$loaded" in
  /usr/lib/*) ;;
  *) fail "the installed tool loads libquodex.so.1 from '$loaded'" ;;
esac
[ "$(pkg-config --modversion quodex)" = "$version" ] || fail "pkg-config --modversion quodex"
if grep -q '^\./usr/share/man/man1/quodex\.1' "$work/quodex.listed"; then
  man -w quodex >/dev/null || fail "man -w quodex"
fi

purge || { cat "$work/remove.log"; fail "apt-get remove --purge"; }
trap - EXIT
for package in quodex libquodex1 libquodex-dev; do
  if dpkg -L "$package" >/dev/null 2>&1; then
    fail "$package still known to dpkg after the purge"
  fi
  while read -r path; do
    if [ -e "${path#.}" ] || [ -L "${path#.}" ]; then
      fail "${path#.} left after the purge of $package"
    fi
  done <"$work/$package.listed"
  [ ! -e "/usr/share/doc/$package" ] || fail "/usr/share/doc/$package left after the purge"
done
echo "packages built, checked, installed and purged"
