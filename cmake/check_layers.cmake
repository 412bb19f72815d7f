# Fails when a file under src/ includes a header that its layer may not use:
#   app -> account, session -> remote, update -> crypto -> platform -> core
# A folder uses its own headers and those of the layers below it; within a layer nothing else
# (session may use account). crypto stands on core alone. The launcher, which runs before any
# module is loaded, may use only core and the update journal (the files of vvd_update_journal).
# Run with -DSRC=<absolute src folder>.
cmake_minimum_required(VERSION 3.25)
set(allowed_core "core")
set(allowed_platform "platform;core")
set(allowed_crypto "crypto;core")
set(allowed_update "update;crypto;platform;core")
set(allowed_remote "remote;crypto;platform;core")
set(allowed_account "account;update;remote;crypto;platform;core")
set(allowed_session "session;account;update;remote;crypto;platform;core")
set(allowed_app "app;account;session;update;remote;crypto;platform;core")
set(allowed_launcher "launcher;core")
# Single headers a folder may use beyond its layers.
set(allowed_files_launcher "update/install_set.h;update/journal.h;update/plan_lock.h;update/recovery.h;update/version.h")

file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.mm")
set(faults "")
foreach(file ${files})
    string(REGEX MATCH "^[^/]+" folder "${file}")
    if(NOT DEFINED allowed_${folder})
        continue()
    endif()
    file(STRINGS "${SRC}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" used "${line}")
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
        if(NOT DEFINED allowed_${used} OR used IN_LIST allowed_${folder})
            continue()
        endif()
        if(DEFINED allowed_files_${folder} AND header IN_LIST allowed_files_${folder})
            continue()
        endif()
        string(APPEND faults "\n  src/${file}: ${folder}/ may not include ${header} (${line})")
    endforeach()
endforeach()
if(faults)
    message(FATAL_ERROR "Includes against the layers:${faults}")
endif()
