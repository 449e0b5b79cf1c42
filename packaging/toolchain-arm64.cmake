# Cross build for Debian arm64 with Debian's cross compiler and the arm64
# libraries of multiarch (libxml2-dev:arm64, libgtest-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers are shared by all architectures under /usr/include; libraries are
# taken from /usr/lib/aarch64-linux-gnu, never from the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs run under qemu-user (gtest discovery included).
find_program(VELNA_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(VELNA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELNA_QEMU})
endif()

set(VELNA_DEB_ARCH arm64 CACHE STRING "Debian architecture of the package")
