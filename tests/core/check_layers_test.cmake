# The layer check against small source trees, one include each: a table of what passes and what
# is refused. Run with -DCHECK=<cmake/check_layers.cmake> -DWORK=<an empty scratch folder>.
cmake_minimum_required(VERSION 3.25)
# file|included header|expected (pass or fail)
set(cases
    "core/a.cpp|core/b.h|pass"
    "core/a.cpp|platform/x/x.h|fail"
    "platform/x/x_linux.cpp|core/os.h|pass"
    "platform/x/x_linux.cpp|crypto/base64.h|fail"
    "crypto/a.cpp|core/error.h|pass"
    "crypto/a.cpp|platform/process/child_process.h|fail"
    "update/a.cpp|crypto/primitives.h|pass"
    "update/a.cpp|remote/reply.h|fail"
    "remote/a.cpp|update/version.h|fail"
    "remote/a.cpp|crypto/base64.h|pass"
    "account/a.cpp|session/host.h|fail"
    "account/a.cpp|app/view.h|fail"
    "session/a.cpp|account/api.h|pass"
    "session/a.cpp|app/controller.h|fail"
    "app/a.cpp|session/host.h|pass"
    "launcher/launcher.cpp|core/process_paths.h|pass"
    "launcher/launcher.cpp|update/recovery.h|pass"
    "launcher/launcher.cpp|update/journal.h|pass"
    "launcher/launcher.cpp|update/stage.h|fail"
    "launcher/launcher.cpp|platform/process/child_process.h|fail"
    "launcher/launcher.cpp|crypto/base64.h|fail")
set(wrong "")
set(index 0)
foreach(entry ${cases})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 file)
    list(GET parts 1 header)
    list(GET parts 2 expected)
    math(EXPR index "${index} + 1")
    set(tree "${WORK}/case${index}")
    file(REMOVE_RECURSE "${tree}")
    file(WRITE "${tree}/${file}" "#include <string>\n#include \"${header}\"\n")
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DSRC=${tree}" -P "${CHECK}"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE text)
    if(status EQUAL 0)
        set(got pass)
    else()
        set(got fail)
        if(NOT text MATCHES "src/${file}: [a-z_]+/ may not include")
            string(APPEND wrong "\n  ${file} -> ${header}: refused without naming it: ${text}")
        endif()
    endif()
    if(NOT got STREQUAL expected)
        string(APPEND wrong "\n  ${file} -> ${header}: ${got}, expected ${expected}")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(wrong)
    message(FATAL_ERROR "The layer check decided wrongly:${wrong}")
endif()
message(STATUS "${index} cases")
