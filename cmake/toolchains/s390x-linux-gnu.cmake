# Big-endian 64-bit Linux (IBM Z), cross-built with Debian's g++-s390x-linux-gnu and run under
# qemu-s390x. zlib comes from Debian's zlib1g-dev:s390x unpacked into PALOMIR_CROSS_ROOT (see
# scripts/install-deps.sh); the programs are linked statically, so qemu-s390x needs no library
# (-L names the cross toolchain's root all the same, for anything linked dynamically).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(PALOMIR_CROSS_ROOT /opt/palomir-cross/s390x CACHE PATH "Unpacked zlib1g-dev:s390x")
set(ZLIB_INCLUDE_DIR ${PALOMIR_CROSS_ROOT}/usr/include CACHE PATH "")
set(ZLIB_LIBRARY ${PALOMIR_CROSS_ROOT}/usr/lib/s390x-linux-gnu/libz.a CACHE FILEPATH "")
# Only zlib is unpacked for this architecture: zip input (minizip) is left out of the tree.
set(PALOMIR_ZIP OFF CACHE BOOL "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
