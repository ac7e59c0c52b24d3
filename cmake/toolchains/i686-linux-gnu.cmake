# 32-bit x86 Linux, cross-built with Debian's g++-i686-linux-gnu. Linked statically (zlib from
# Debian's zlib1g-dev:i386 unpacked into PALOMIR_CROSS_ROOT, see scripts/install-deps.sh), so an
# x86-64 host runs the programs directly, without any i386 library installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(PALOMIR_CROSS_ROOT /opt/palomir-cross/i386 CACHE PATH "Unpacked zlib1g-dev:i386")
set(ZLIB_INCLUDE_DIR ${PALOMIR_CROSS_ROOT}/usr/include CACHE PATH "")
set(ZLIB_LIBRARY ${PALOMIR_CROSS_ROOT}/usr/lib/i386-linux-gnu/libz.a CACHE FILEPATH "")
# Only zlib is unpacked for this architecture: zip input (minizip) is left out of the tree.
set(PALOMIR_ZIP OFF CACHE BOOL "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
