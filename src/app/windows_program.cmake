# The Windows program: the native window and one static executable, Direvevuvu2.exe, that
# carries its CA bundle, window icon, version and manifest as resources.
target_sources(desktop PRIVATE entry.cpp win32_window.cpp win32_scheduler.cpp win32_toolkit.cpp)
target_link_libraries(desktop PRIVATE user32 gdi32 shell32 ole32 windowscodecs uuid)

# windres takes an icon only as an .ico file: one 192-pixel PNG image behind the icon header.
set(vvd_icon_png "${CMAKE_SOURCE_DIR}/web/icon192.png")
set(vvd_icon_ico "${CMAKE_CURRENT_BINARY_DIR}/icon192.ico")
add_custom_command(OUTPUT "${vvd_icon_ico}"
    COMMAND "${CMAKE_COMMAND}" "-DPNG=${vvd_icon_png}" "-DICO=${vvd_icon_ico}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/windows/png_to_ico.cmake"
    DEPENDS "${vvd_icon_png}" "${CMAKE_CURRENT_SOURCE_DIR}/windows/png_to_ico.cmake" VERBATIM)

string(REGEX MATCHALL "[0-9]+" vvd_version_parts "${VVD_VERSION_TEXT}")
list(APPEND vvd_version_parts 0 0 0)
list(SUBLIST vvd_version_parts 0 3 vvd_version_parts)
list(JOIN vvd_version_parts "," VVD_VERSION_COMMAS)
set(VVD_RC_ICON "${vvd_icon_ico}")
set(VVD_RC_ICON_PNG "${vvd_icon_png}")
set(VVD_RC_CA_BUNDLE "${VVD_CA_BUNDLE}")
set(VVD_RC_MANIFEST "${CMAKE_CURRENT_SOURCE_DIR}/windows/program.manifest")
configure_file(windows/program.rc.in "${CMAKE_CURRENT_BINARY_DIR}/program.rc" @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/program.rc" PROPERTIES
    OBJECT_DEPENDS "${vvd_icon_ico};${VVD_CA_BUNDLE};${VVD_RC_MANIFEST};${vvd_icon_png}")

# Windows looks for an imported library that is not one of its known DLLs (the KnownDLLs of the
# session manager) in the program's own folder first, and the update process runs from its stage
# folder. Those libraries are imported late instead: import libraries of the same names, made here
# from the toolchain's, come first on the link line, and windows/system_imports.cpp loads them from
# the system folder only. What stays a plain import must be a known DLL (update.test.js checks).
set(VVD_LATE_IMPORTS bcrypt comctl32 crypt32 secur32 uxtheme version windowscodecs)
set(vvd_late_dir "${CMAKE_CURRENT_BINARY_DIR}/late-imports")
file(MAKE_DIRECTORY "${vvd_late_dir}")
find_program(VVD_MINGW_NM ${VVD_MINGW_PREFIX}-nm REQUIRED)
find_program(VVD_MINGW_DLLTOOL ${VVD_MINGW_PREFIX}-dlltool REQUIRED)
foreach(dll IN LISTS VVD_LATE_IMPORTS)
    find_library(VVD_IMPORT_LIB_${dll} NAMES ${dll} REQUIRED)
    execute_process(COMMAND "${VVD_MINGW_NM}" --defined-only "${VVD_IMPORT_LIB_${dll}}"
                    OUTPUT_VARIABLE vvd_symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" vvd_functions "${vvd_symbols}")
    list(TRANSFORM vvd_functions REPLACE "^[0-9a-f]+ T " "")
    list(REMOVE_DUPLICATES vvd_functions)
    list(SORT vvd_functions)
    list(JOIN vvd_functions "\n" vvd_exports)
    file(WRITE "${vvd_late_dir}/${dll}.def" "LIBRARY ${dll}.dll\nEXPORTS\n${vvd_exports}\n")
    execute_process(COMMAND "${VVD_MINGW_DLLTOOL}" --deterministic-libraries
                            --input-def "${vvd_late_dir}/${dll}.def" --dllname ${dll}.dll
                            --output-delaylib "${vvd_late_dir}/lib${dll}.a"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# A window program (no console of its own); standard error still reaches a caller's pipe.
add_executable(Direvevuvu2 WIN32 main.cpp windows/system_imports.cpp
               "${CMAKE_CURRENT_BINARY_DIR}/program.rc")
target_include_directories(Direvevuvu2 PRIVATE "${CMAKE_SOURCE_DIR}/src/platform/resources")
target_link_directories(Direvevuvu2 BEFORE PRIVATE "${vvd_late_dir}")
target_link_libraries(Direvevuvu2 PRIVATE desktop)
set_target_properties(Direvevuvu2 PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
target_link_options(Direvevuvu2 PRIVATE -static $<$<CONFIG:Release>:-s>)
