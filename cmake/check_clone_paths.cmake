# Fails when a compile line holds the checkout's folder where ccache cannot make it relative to
# its base directory (inside a definition's value, say): that file then misses the cache in every
# other clone. The files listed in ALLOWED (relative to ROOT) are the few that must know it.
#   cmake -DCOMMANDS=<build>/compile_commands.json -DROOT=<checkout> [-DALLOWED=<file>;...]
#         -P cmake/check_clone_paths.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required COMMANDS ROOT)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "check_clone_paths: -D${required}=... is required")
    endif()
endforeach()

file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(offending "")
foreach(index RANGE ${last})
    string(JSON source GET "${json}" ${index} file)
    file(RELATIVE_PATH relative "${ROOT}" "${source}")
    if(relative IN_LIST ALLOWED)
        continue()
    endif()
    string(JSON command GET "${json}" ${index} command)
    # A path that begins an argument, or an include folder's, is one ccache makes relative; the
    # map that takes the checkout's folder out of the objects is one it leaves out of its hash.
    string(REPLACE " -ffile-prefix-map=${ROOT}/=" " " rest "${command}")
    string(REPLACE " ${ROOT}" " " rest "${rest}")
    string(REPLACE "-I${ROOT}" "-I" rest "${rest}")
    string(FIND "${rest}" "${ROOT}" at)
    if(NOT at EQUAL -1)
        string(SUBSTRING "${rest}" 0 ${at} before)
        string(REGEX MATCH "[^ ]*$" argument_start "${before}")
        list(APPEND offending "${relative}: ${argument_start}${ROOT}...")
    endif()
endforeach()

if(offending)
    list(JOIN offending "\n  " lines)
    message(FATAL_ERROR "These compile lines hold the checkout's folder, so they miss ccache in "
                        "any other clone (give the path at run time, as tests/support/test_paths.h "
                        "does):\n  ${lines}")
endif()
message(STATUS "check_clone_paths: ${count} compile lines, none holds the checkout's folder")
