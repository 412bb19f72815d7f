# Photo PNG save against Pillow's default (bench/photo_save.sh).
add_executable(photo_save photo_save.cpp)
target_link_libraries(photo_save PRIVATE photo_transfer PkgConfig::VIPS)
