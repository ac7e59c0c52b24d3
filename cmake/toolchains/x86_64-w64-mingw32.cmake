# 64-bit Windows, cross-built with Debian's g++-mingw-w64-x86-64 (the posix thread model, which
# has std::thread) and zlib from libz-mingw-w64-dev. Linked statically, so the .exe needs no
# DLL beside it; run here under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# The host's header-only libraries (nlohmann-json, fast_float) are reached through a folder of
# links to them (scripts/install-deps.sh makes it), never through the host's /usr/include, whose
# C headers would come before the target's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 /opt/palomir-cross/mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Debian 12 keeps wine64 out of PATH without its wine package.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
