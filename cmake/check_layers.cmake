# Fails when a file under src/ includes a header of a folder above its own layer:
#   app -> account, session -> remote, crypto, update -> platform -> core
# (session may use account; within a layer nothing else). The launcher may use only core and the
# update journal. Run with -DSRC=<absolute src folder>.
cmake_minimum_required(VERSION 3.25)
set(allowed_core "core")
set(allowed_platform "platform;core")
set(allowed_crypto "crypto;core")
set(allowed_update "update;crypto;platform;core")
set(allowed_remote "remote;crypto;platform;core")
set(allowed_account "account;update;remote;crypto;platform;core")
set(allowed_session "session;account;update;remote;crypto;platform;core")
set(allowed_app "app;account;session;update;remote;crypto;platform;core")
# The launcher loads the modules; before that it only undoes an interrupted update.
set(allowed_launcher "launcher;update;core")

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
        if(DEFINED allowed_${used} AND NOT used IN_LIST allowed_${folder})
            string(APPEND faults "\n  src/${file}: ${folder}/ may not include ${used}/ (${line})")
        endif()
    endforeach()
endforeach()
if(faults)
    message(FATAL_ERROR "Includes against the layers:${faults}")
endif()
