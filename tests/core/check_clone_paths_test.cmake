# The clone-path check against one-line compile databases: a table of what passes and what is
# refused. Run with -DCHECK=<cmake/check_clone_paths.cmake> -DWORK=<a scratch folder>.
cmake_minimum_required(VERSION 3.25)
set(root "/clones/one")
# name|file|compile line (@ stands for the checkout)|expected (pass or fail)
set(cases
    "source and include folders|@/src/a.cpp|c++ -I@/src -I@/build/generated -o a.o -c @/src/a.cpp|pass"
    "a folder elsewhere|@/src/a.cpp|c++ -DDATA=\\\"/usr/share/x\\\" -c @/src/a.cpp|pass"
    "the map of the checkout's folder|@/src/a.cpp|c++ -ffile-prefix-map=@/= -c @/src/a.cpp|pass"
    "a definition|@/src/a.cpp|c++ -DDATA=\\\"@/tests/data\\\" -c @/src/a.cpp|fail"
    "a Wine drive path|@/tests/a.cpp|c++ -DICON=\\\"Z:@/web/icon.png\\\" -c @/tests/a.cpp|fail"
    "the allowed file|@/tests/support/test_paths.cpp|c++ -DDATA=\\\"@/tests/data\\\" -c @/tests/support/test_paths.cpp|pass")
set(wrong "")
set(index 0)
foreach(entry ${cases})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    list(GET parts 2 command)
    list(GET parts 3 expected)
    string(REPLACE "@" "${root}" file "${file}")
    string(REPLACE "@" "${root}" command "${command}")
    math(EXPR index "${index} + 1")
    set(commands "${WORK}/${index}.json")
    file(WRITE "${commands}"
         "[{\"directory\": \"${root}/build\", \"command\": \"${command}\", \"file\": \"${file}\"}]")
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DCOMMANDS=${commands}" "-DROOT=${root}"
                            "-DALLOWED=tests/support/test_paths.cpp" -P "${CHECK}"
                    RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
    if(code EQUAL 0)
        set(got pass)
    else()
        set(got fail)
    endif()
    if(NOT got STREQUAL expected)
        list(APPEND wrong "${name}: ${got}, expected ${expected}")
    endif()
endforeach()
if(wrong)
    list(JOIN wrong "\n  " lines)
    message(FATAL_ERROR "check_clone_paths:\n  ${lines}")
endif()
