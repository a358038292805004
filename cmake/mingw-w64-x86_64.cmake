# Cross build for 64-bit Windows with Debian's mingw-w64. The posix flavour of the compilers gives
# std::thread, mutexes and condition variables; the runtime is linked in statically, so the
# executables import system DLLs only. Programs built here run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DORVEX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DORVEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORVEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DORVEX_MINGW_TRIPLET}-windres)

# Libraries and headers from the Windows sysroot only; build tools (Python, Ninja) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DORVEX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 warns about its own libstdc++ for "text" + std::string at -O2 (GCC bug 105329), a false
# alarm that the optimised cross build would otherwise print for every such line.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine, with one more try for a start that Wine ends before the program runs (scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
