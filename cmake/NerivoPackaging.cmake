# Debian packages, made with `cpack` in a build tree (host or cross):
#   libnerivo1     the shared library with its soname
#   libnerivo-dev  the header, the unversioned link, the pkg-config file and
#                  the CMake package
# for the architecture the tree is built for.

# The Debian name of the target architecture.
set(NERIVO_DEB_ARCHITECTURES
  x86_64-linux-gnu amd64
  i386-linux-gnu i386
  arm-linux-gnueabihf armhf
  aarch64-linux-gnu arm64)
list(FIND NERIVO_DEB_ARCHITECTURES "${CMAKE_LIBRARY_ARCHITECTURE}" at)
if(at GREATER_EQUAL 0)
  math(EXPR at "${at} + 1")
  list(GET NERIVO_DEB_ARCHITECTURES ${at} NERIVO_DEB_ARCHITECTURE)
else()
  # Not a multiarch toolchain: the build machine's own architecture.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE NERIVO_DEB_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nerivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libNerivo developers <nerivo@localhost>")
# Installed under /usr with DESTDIR staging, so that what the install step
# writes (the pkg-config file's prefix) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NERIVO_DEB_ARCHITECTURE})

set(NERIVO_RUNTIME_PACKAGE libnerivo${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NERIVO_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "RTSP server library with a C interface for cameras and recorders
The host program pushes encoded H.264/H.265 video and G.711, G.726 or AAC
audio per channel; clients receive it over RTP/UDP, interleaved RTP or RTSP
tunnelled over HTTP.")
# The library's own dependencies (libc, libstdc++, libcrypto) as
# dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnerivo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${NERIVO_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "RTSP server library with a C interface (development files)
Nerivo.h, the link library, the pkg-config file (nerivo) and the CMake
package (find_package(Nerivo), target Nerivo::Nerivo).")

# Stripped, as Debian's libraries are; the build tree keeps the debug info.
set(CPACK_STRIP_FILES ON)

include(CPack)
