# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, so that
# std::thread and std::mutex work). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VVD_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VVD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VVD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VVD_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VVD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine without the compiler's runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
