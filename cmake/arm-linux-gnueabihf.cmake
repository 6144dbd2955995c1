# 32-bit ARM (armhf: ARMv7, hard float) with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the armhf packages of the dependencies
# (Debian multiarch: dpkg --add-architecture armhf; libssl-dev:armhf ...).
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# For another sysroot (Buildroot, Yocto) use that build system's own
# toolchain file instead; the project needs nothing beyond the compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# gcc's notes that std::vector iterators are passed differently than by
# GCC 6 and older concern only mixing with code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
