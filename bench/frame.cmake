# Frame encoding benchmarks. libpng only loads the screenshots.
pkg_check_modules(FRAME_BENCH_PNG REQUIRED IMPORTED_TARGET libpng16)

add_library(vvd_frame_bench_images STATIC
    "${CMAKE_SOURCE_DIR}/tests/session/frame/png_bgrx.cpp")
target_include_directories(vvd_frame_bench_images PUBLIC "${CMAKE_SOURCE_DIR}/tests/session/frame")
target_link_libraries(vvd_frame_bench_images PUBLIC vvd_frame PRIVATE PkgConfig::FRAME_BENCH_PNG)

add_executable(encode_frame_bench encode_frame_bench.cpp)
target_link_libraries(encode_frame_bench PRIVATE vvd_frame vvd_frame_bench_images
                      benchmark::benchmark_main)
target_compile_definitions(encode_frame_bench PRIVATE VVD_BENCH_SHARED="${VVD_BENCH_SHARED}")

add_executable(encode_frame_tool encode_frame_tool.cpp)
target_link_libraries(encode_frame_tool PRIVATE vvd_frame vvd_frame_bench_images)

add_executable(encode_frame_stream encode_frame_stream.cpp)
target_link_libraries(encode_frame_stream PRIVATE vvd_frame)

add_executable(live_grab_encode live_grab_encode.cpp)
target_link_libraries(live_grab_encode PRIVATE desktop)
