# Cross build for 64-bit ARM Linux boards (the Raspberry Pi 3, 4, 5 and Zero 2
# on a 64-bit system) with Debian's crossbuild-essential-arm64 and multiarch
# arm64 libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation, with the libraries of QEMU_LD_PREFIX
# and the processor of QEMU_CPU (the test preset sets both). The prefix is
# the machine's own root: its multiarch arm64 runtime (libc6:arm64 and the
# libraries the programs link) with that runtime's own loader. The cross
# toolchain's loader in /usr/aarch64-linux-gnu is of another glibc build than
# the multiarch libc.so.6 it then loads, and a program hangs in its first
# pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
