# Cross build for Windows x86-64 with mingw-w64 (the -posix compilers, which give std::thread and
# std::mutex). Test programs run under Wine, the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SUBM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SUBM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SUBM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SUBM_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${SUBM_MINGW_PREFIX}-objdump)

# Libraries and headers come from the mingw-w64 tree only. Package files (find_package) are looked
# for there first and then where CMAKE_PREFIX_PATH and the other usual places say, so that a host
# project finds an installed Windows package with -DCMAKE_PREFIX_PATH=<its prefix>, as it would natively.
# The price: a package installed only for Linux under the same name is found as well, and fails when
# the program links; a cross build must be given the Windows package's prefix.
set(CMAKE_FIND_ROOT_PATH /usr/${SUBM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The C++ runtime (libstdc++, libgcc, winpthread) is linked statically: programs and DLLs need only
# the system's own DLLs, under Wine and on Windows alike.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(SUBM_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT SUBM_WINE)
  find_program(SUBM_WINE NAMES wine64 wine)
endif()
if(SUBM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SUBM_WINE})
endif()
