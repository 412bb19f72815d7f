# The settings of every Windows build of the main tree (the program and its tests), beside the
# toolchain cmake/windows-deps.cmake: static libraries, one executable.
if(NOT VVD_WINDOWS_DEPS)
    message(FATAL_ERROR "A Windows build needs -DCMAKE_TOOLCHAIN_FILE=cmake/windows-deps.cmake -DVVD_WINDOWS_DEPS=<prefix of scripts/windows-deps>")
endif()
if(VVD_SANITIZE OR VVD_TSAN)
    message(FATAL_ERROR "The sanitizers are for the Linux builds")
endif()

# Static libraries only: a library search could otherwise take the import library of a DLL (as
# Debian's libz-mingw-w64-dev ships beside its static zlib), and the program would need that DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Boost comes from Debian's headers, which are the same for every target. Only the boost folder
# is put on the include path: the rest of /usr/include is this machine's own C library.
set(VVD_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's header folder (Debian: libboost-dev)")
if(NOT EXISTS "${VVD_BOOST_HEADERS}/version.hpp")
    message(FATAL_ERROR "No Boost headers in ${VVD_BOOST_HEADERS}")
endif()
set(vvd_boost_root "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${vvd_boost_root}")
file(CREATE_LINK "${VVD_BOOST_HEADERS}" "${vvd_boost_root}/boost" SYMBOLIC)
# Boost.JSON in its header-only form: core/boost_json.cpp compiles the library once.
add_library(Boost::json INTERFACE IMPORTED)
target_include_directories(Boost::json SYSTEM INTERFACE "${vvd_boost_root}")
target_link_libraries(Boost::json INTERFACE ws2_32 mswsock)

# Windows 10 interfaces; no min/max macros in the way of std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
# One thread type for Asio in every file. Left to itself, Asio takes POSIX threads where
# <pthread.h> came before it and Windows threads elsewhere, and the linker keeps one copy of each
# inline function: a thread pool made by one file and joined by another waited on a thread id as
# if it were a handle and closed whatever handle had that number.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS)
# The networking files hold more sections than the default object format allows.
add_compile_options(-Wa,-mbig-obj)
# The same bytes from every build: the headers of the libraries' prefix named by a fixed path, and
# no link time in the executable's header (ld writes one by default).
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${VVD_WINDOWS_DEPS}/=vvd-windows-deps/>")
add_link_options(LINKER:--no-insert-timestamp)
