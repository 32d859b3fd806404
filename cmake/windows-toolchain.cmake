# Cross-compiling the agent for 64-bit Windows with mingw-w64 on Debian; the
# tests run under Wine. The -posix compilers are the variant with std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLOVIK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLOVIK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLOVIK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PLOVIK_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PLOVIK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A dynamically linked exe finds no C++ runtime under Wine or on a user's
# machine; statically linked it imports only system libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Wine, through a wrapper that makes the prefix and keeps its server up.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
