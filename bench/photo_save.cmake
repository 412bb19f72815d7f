# Photo PNG save against libvips and Pillow (bench/photo_save.sh). libvips is the benchmark's
# only, found when installed by hand; the product does not use it.
add_executable(photo_save photo_save.cpp)
target_link_libraries(photo_save PRIVATE photo_transfer)
pkg_check_modules(PHOTO_BENCH_VIPS IMPORTED_TARGET vips)
if(PHOTO_BENCH_VIPS_FOUND)
    target_link_libraries(photo_save PRIVATE PkgConfig::PHOTO_BENCH_VIPS)
    target_compile_definitions(photo_save PRIVATE VVD_BENCH_VIPS)
endif()
