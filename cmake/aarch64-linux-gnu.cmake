# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) and the
# arm64 libraries installed through multiarch (libssl-dev:arm64, libgtest-dev:arm64, ...).
# Programs built here run on this machine through qemu-user; CMake uses the emulator to list the
# tests of each test binary. Their run-time libraries are the arm64 packages of multiarch
# (libc6:arm64, libstdc++6:arm64, libssl3:arm64, ...), found where the arm64 loader looks for them,
# so the emulator needs no prefix and a program started by another one finds them as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ARB_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${ARB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ARB_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ARB_CROSS_TRIPLE})

# Multiarch puts the target's libraries under /usr/lib/aarch64-linux-gnu and its configuration
# headers under /usr/include/aarch64-linux-gnu; the architecture-independent headers in /usr/include
# are shared with the build machine. Programs (cmake helpers, openssl) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ARB_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${ARB_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "")

find_program(ARB_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ARB_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ARB_QEMU_AARCH64})
endif()
