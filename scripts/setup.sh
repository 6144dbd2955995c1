#!/usr/bin/env bash
# Installs what building, serving and testing need (Debian packages only):
# the machine's own toolchain and tools, and for the 32-bit x86 and the ARM
# builds the i386, armhf and arm64 packages of the dependencies (Debian
# multiarch) with the cross compilers.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev gdb
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev python3
  # packaging: cpack's DEB generator, dpkg-shlibdeps, file
  dpkg-dev file
  # gcc -m32 (without gcc-multilib, which the cross compilers conflict with)
  lib32stdc++-12-dev
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
)
# The dependencies of the library and its tests for each foreign target;
# libstdc++6 there too, so that the packages' dependencies are found as the
# target's own (dpkg-shlibdeps).
foreign_architectures=(i386 armhf arm64)
for arch in "${foreign_architectures[@]}"; do
  packages+=("libc6-dev:$arch" "libstdc++6:$arch" "libssl-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
done

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi

missing_architectures=()
for arch in "${foreign_architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || missing_architectures+=("$arch")
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_architectures[@]} -eq 0 ] && exit 0

for arch in "${missing_architectures[@]}"; do
  "${as_root[@]}" dpkg --add-architecture "$arch"
done
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
