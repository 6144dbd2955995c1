# 64-bit ARM (arm64) with Debian's cross compiler (g++-aarch64-linux-gnu)
# and the arm64 packages of the dependencies (Debian multiarch:
# dpkg --add-architecture arm64; libssl-dev:arm64 ...).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# For another sysroot (Buildroot, Yocto) use that build system's own
# toolchain file instead; the project needs nothing beyond the compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
