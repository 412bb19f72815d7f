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

# A window program (no console of its own); standard error still reaches a caller's pipe.
add_executable(Direvevuvu2 WIN32 main.cpp "${CMAKE_CURRENT_BINARY_DIR}/program.rc")
target_include_directories(Direvevuvu2 PRIVATE "${CMAKE_SOURCE_DIR}/src/platform/resources")
target_link_libraries(Direvevuvu2 PRIVATE desktop)
set_target_properties(Direvevuvu2 PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
target_link_options(Direvevuvu2 PRIVATE -static $<$<CONFIG:Release>:-s>)
