#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, a 32-bit x86 build,
# the ARM cross builds (compiled and checked, not run), the Debian packages,
# an ASan+UBSan build, the ThreadSanitizer stress tests and a short run of
# every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# "No tests" is a failure: a build tree whose tests were not built must not pass.
run_ctest() { (cd "$1" && ctest --output-on-failure --no-tests=error --timeout 600 -j"$jobs" "${@:2}"); }

# Every option is given, so that whatever configured a tree before (serve.sh
# builds build/ without tests) does not change what is built and run here.
echo "== normal build"
scripts/build.sh build -DNERIVO_TESTS=ON -DNERIVO_BENCH=ON -DNERIVO_SANITIZE=none -DNERIVO_FUZZ=OFF \
  -DNERIVO_ONLY_GROUPS=
run_ctest build

# 4-byte pointers, long and size_t, a 24-byte PUSH_FRAME_T: the same tests on
# the machine's own CPU (the clients they start stay the machine's own).
echo "== 32-bit x86 build (i386)"
scripts/build.sh build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake -DNERIVO_TESTS=ON \
  -DNERIVO_BENCH=OFF -DNERIVO_SANITIZE=none -DNERIVO_FUZZ=OFF -DNERIVO_ONLY_GROUPS=
run_ctest build-i386

# Library, nerivo-serve and tests compiled with warnings as errors; nothing
# is run (qemu-user cannot run the library's threads). The library must
# export the C API only, carry its soname and be built for the target.
check_library() {
  cmake -DLIBRARY="$1/libNerivo.so" -DNM="$2-nm" -DREADELF="$2-readelf" -DSONAME=libNerivo.so.1 \
    -DMACHINE="$3" -P tests/api/CheckExports.cmake
  echo "$1/libNerivo.so: exports, soname and machine ($3) checked"
}
# Optimised as shipped (-O2, so the optimiser's warnings come too) but without
# debug info, which halves these trees' compile time; nothing here is debugged
# and their packages are stripped.
compile_only=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
  -DNERIVO_TESTS=ON -DNERIVO_BENCH=OFF -DNERIVO_SANITIZE=none -DNERIVO_FUZZ=OFF -DNERIVO_ONLY_GROUPS=)
echo "== ARM cross builds (armhf, arm64): compiled and checked, not run"
scripts/build.sh build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake "${compile_only[@]}"
check_library build-armhf arm-linux-gnueabihf ARM
scripts/build.sh build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake "${compile_only[@]}"
check_library build-arm64 aarch64-linux-gnu AArch64

echo "== Debian packages (libnerivo1, libnerivo-dev)"
for dir in build build-i386 build-armhf build-arm64; do
  (cd "$dir" && cpack -G DEB >/dev/null)
done
tests/package/check_packages.sh build amd64 --run
tests/package/check_packages.sh build-i386 i386
tests/package/check_packages.sh build-armhf armhf
tests/package/check_packages.sh build-arm64 arm64

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
scripts/build.sh build-asan -DNERIVO_SANITIZE=address -DNERIVO_TESTS=ON -DNERIVO_BENCH=OFF -DNERIVO_FUZZ=OFF \
  -DNERIVO_ONLY_GROUPS=
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan -LE no-sanitizer

echo "== ThreadSanitizer stress tests"
# Only the groups that hold tests labelled tsan.
scripts/build.sh build-tsan -DNERIVO_SANITIZE=thread -DNERIVO_TESTS=ON -DNERIVO_BENCH=OFF -DNERIVO_FUZZ=OFF \
  "-DNERIVO_ONLY_GROUPS=support;log;queue;media;rtsp_protocol;stress;tools;reliability"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L tsan

echo "== fuzz targets (short runs)"
scripts/build.sh build-fuzz -DNERIVO_FUZZ=ON -DNERIVO_TESTS=OFF -DNERIVO_BENCH=OFF -DNERIVO_SANITIZE=none \
  -DNERIVO_ONLY_GROUPS= \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
scripts/fuzz.sh build-fuzz 10
echo "== all tests passed"
