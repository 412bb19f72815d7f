# Toolchain for the Windows program: cmake/mingw-w64.cmake plus the static libraries of
# scripts/windows-deps. Use: -DCMAKE_TOOLCHAIN_FILE=cmake/windows-deps.cmake
# -DVVD_WINDOWS_DEPS=<the script's last line>. find_package(OpenSSL), find_package(ZLIB), the
# libraries' CMake packages and pkg_check_modules then find those, static, and nothing of this
# machine's own (Linux) libraries.
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")
# The checks CMake compiles read this file again and see only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VVD_WINDOWS_DEPS)
if(NOT EXISTS "${VVD_WINDOWS_DEPS}/vvd-windows-deps.stamp")
    message(FATAL_ERROR "VVD_WINDOWS_DEPS=\"${VVD_WINDOWS_DEPS}\" is no finished prefix of scripts/windows-deps")
endif()
# The searches are confined to the find roots (mode ONLY); the prefix comes first, so a library
# that the mingw-w64 packages also have (zlib) is the pinned one.
list(PREPEND CMAKE_FIND_ROOT_PATH "${VVD_WINDOWS_DEPS}")
set(OPENSSL_ROOT_DIR "${VVD_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_ROOT "${VVD_WINDOWS_DEPS}")
set(ZLIB_USE_STATIC_LIBS ON)
set(ENV{PKG_CONFIG_LIBDIR} "${VVD_WINDOWS_DEPS}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
# Static libraries bring their own dependencies only through Libs.private.
set(PKG_CONFIG_ARGN --static)
