# Windows: the portable tests that touch the platform (file access, process paths, time-stamped
# names, the photo table), linked against the real modules in one executable run under Wine
# (scripts/windows-check). GoogleTest is built from Debian's sources for this target.
set(VVD_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory("${VVD_GOOGLETEST_SOURCE}" googletest EXCLUDE_FROM_ALL)

# The photos the table reads are made here, at build time: the test program under Wine cannot
# start this machine's Python.
find_program(VVD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(vvd_photos "${CMAKE_CURRENT_BINARY_DIR}/photos")
add_custom_command(OUTPUT "${vvd_photos}/made.stamp"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${vvd_photos}"
    COMMAND "${VVD_PYTHON3}" "${CMAKE_CURRENT_SOURCE_DIR}/remote/make_photos.py" "${vvd_photos}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${vvd_photos}/made.stamp"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/remote/make_photos.py"
    COMMENT "Making the test photos" VERBATIM)
add_custom_target(vvd_test_photos DEPENDS "${vvd_photos}/made.stamp")

add_library(vvd_test_support STATIC support/test_main.cpp support/test_paths.cpp)
target_include_directories(vvd_test_support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(vvd_test_support PUBLIC vvd_core GTest::gmock GTest::gtest)
# Wine shows this machine's root as drive Z:. The clone's paths reach this one file only, so
# the other test files hit ccache in any clone.
set_source_files_properties(support/test_paths.cpp PROPERTIES COMPILE_DEFINITIONS
    "VVD_SHARED_DIR=\"Z:${VVD_SHARED_DIR}\";VVD_TEST_DATA=\"Z:${CMAKE_CURRENT_SOURCE_DIR}/data\";VVD_SOURCE_DIR=\"Z:${CMAKE_SOURCE_DIR}\";VVD_TEST_PHOTOS=\"Z:${vvd_photos}\"")

add_executable(windows_unit_test
    core/process_paths_test.cpp
    remote/file_transfer_test.cpp
    remote/photo_receiver_test.cpp
    session/asio_thread_test.cpp
    session/asio_thread_first.cpp
    update/install_form_test.cpp
    update/replace_in_use_test.cpp
    update/unicode_paths_test.cpp)
target_link_libraries(windows_unit_test PRIVATE vvd_test_support file_transfer photo_transfer updater
                      PkgConfig::PHOTO_CODECS)
add_dependencies(windows_unit_test vvd_test_photos)
