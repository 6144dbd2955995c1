#!/usr/bin/env bash
# check_packages.sh BUILD_DIR DEB_ARCH [--run]
# Checks the Debian packages cpack made in BUILD_DIR: names, architecture,
# what each one holds. With --run (host architecture only) unpacks both into
# a scratch root with dpkg -x (nothing is installed on the machine) and
# builds the README's minimal host against them, once through pkg-config and
# once through find_package(Nerivo), and runs both.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$1; arch=$2; run=${3:-}
version=$(sed -n 's/^project(Nerivo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
soversion=${version%%.*}
runtime="$dir/libnerivo${soversion}_${version}_${arch}.deb"
dev="$dir/libnerivo-dev_${version}_${arch}.deb"

fail() { echo "check_packages ($arch): $*" >&2; exit 1; }
for deb in "$runtime" "$dev"; do
  [ -f "$deb" ] || fail "missing $deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: not built for $arch"
done
[ "$(dpkg-deb -f "$runtime" Package)" = "libnerivo$soversion" ] || fail "runtime package name"
[ "$(dpkg-deb -f "$dev" Package)" = "libnerivo-dev" ] || fail "development package name"
dpkg-deb -f "$dev" Depends | grep -q "libnerivo$soversion (= $version)" || fail "libnerivo-dev must depend on the library"

# What goes where: the library with its soname in libnerivo1, everything a
# build needs (and only that) in libnerivo-dev.
runtime_files=$(dpkg-deb -c "$runtime" | awk '{print $6}')
dev_files=$(dpkg-deb -c "$dev" | awk '{print $6}')
libdir=$(echo "$runtime_files" | sed -n "s|^\./\(usr/lib/.*\)/libNerivo\.so\.$version$|\1|p")
[ -n "$libdir" ] || fail "libnerivo$soversion holds no libNerivo.so.$version"
expect_in() {
  echo "$2" | grep -qx "\./$3" || fail "$1 lacks /$3"
}
expect_in "libnerivo$soversion" "$runtime_files" "$libdir/libNerivo.so.$soversion"
expect_in libnerivo-dev "$dev_files" "$libdir/libNerivo.so"
expect_in libnerivo-dev "$dev_files" "usr/include/Nerivo.h"
expect_in libnerivo-dev "$dev_files" "$libdir/pkgconfig/nerivo.pc"
expect_in libnerivo-dev "$dev_files" "$libdir/cmake/Nerivo/NerivoConfig.cmake"
expect_in libnerivo-dev "$dev_files" "$libdir/cmake/Nerivo/NerivoTargets.cmake"
if echo "$runtime_files" | grep -q -e "libNerivo\.so$" -e "\.h$" -e "\.pc$"; then
  fail "libnerivo$soversion holds development files"
fi
if echo "$dev_files" | grep -q "libNerivo\.so\.$version$"; then
  fail "libnerivo-dev holds the library itself"
fi
echo "packages for $arch: libnerivo$soversion and libnerivo-dev checked"
[ "$run" = "--run" ] || exit 0

scratch=$(mktemp -d)
trap '[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg -x "$runtime" "$root"
dpkg -x "$dev" "$root"

# The README's minimal host, as it stands there; only its port is made free.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
awk '/^### A minimal host/{found=1} found && /^```c$/{inside=1; next} inside && /^```$/{exit} inside' README.md \
  >"$scratch/readme_host.c"
grep -q "Nerivo_Startup(8554," "$scratch/readme_host.c" || fail "README's minimal host not found"
sed -i 's/Nerivo_Startup(8554,/Nerivo_Startup(README_HOST_PORT,/' "$scratch/readme_host.c"
sources=("$scratch/readme_host.c" "$PWD/tests/package/readme_host_main.c")
cflags=(-std=c99 -D_DEFAULT_SOURCE -Wall -Wextra -Werror -DREADME_HOST_PORT="$port")

uses_unpacked_library() {
  ldd "$1" | grep -q "libNerivo.so.$soversion => $root/" || fail "$1 does not load the unpacked library"
}

# pkg-config: the unpacked root is a sysroot, as a firmware build's staging
# directory is; the .pc file says /usr and pkg-config puts the root in front.
pc_flags=$(PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
  pkg-config --cflags --libs nerivo)
case "$pc_flags" in *"-I$root/usr/include"*"-L$root/$libdir"*|*"-L$root/$libdir"*"-I$root/usr/include"*) ;;
  *) fail "pkg-config gave: $pc_flags" ;; esac
# shellcheck disable=SC2086
cc "${cflags[@]}" "${sources[@]}" $pc_flags -o "$scratch/host_pkgconfig"
LD_LIBRARY_PATH="$root/$libdir" uses_unpacked_library "$scratch/host_pkgconfig"
[ "$(LD_LIBRARY_PATH="$root/$libdir" "$scratch/host_pkgconfig" | tail -1)" = ok ] || fail "host built with pkg-config failed"
echo "README host built through pkg-config against the unpacked packages: ok"

# CMake: the package finds its files relative to itself, wherever it lies.
cmake -S tests/package/consumer -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_FLAGS="-std=c99 -D_DEFAULT_SOURCE -Wall -Wextra -Werror" \
  "-DREADME_HOST_SOURCES=${sources[0]};${sources[1]}" -DREADME_HOST_PORT="$port" >/dev/null
grep -q "^Nerivo_DIR:PATH=$root/" "$scratch/consumer/CMakeCache.txt" || fail "find_package did not find the unpacked package"
cmake --build "$scratch/consumer" >/dev/null
uses_unpacked_library "$scratch/consumer/readme_host"
[ "$("$scratch/consumer/readme_host" | tail -1)" = ok ] || fail "host built with find_package(Nerivo) failed"
echo "README host built through find_package(Nerivo) against the unpacked packages: ok"
