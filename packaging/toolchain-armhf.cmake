# Cross build for Debian armhf with Debian's cross compiler and the armhf
# libraries of multiarch (libxml2-dev:armhf, libgtest-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Headers are shared by all architectures under /usr/include; libraries are
# taken from /usr/lib/arm-linux-gnueabihf, never from the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Test programs run under qemu-user (gtest discovery included).
find_program(VELNA_QEMU NAMES qemu-arm-static qemu-arm)
if(VELNA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELNA_QEMU})
endif()

set(VELNA_DEB_ARCH armhf CACHE STRING "Debian architecture of the package")
