# The avatar codecs: libpng for PNG input, libjpeg for JPEG input and output; zlib for the
# checksum of the PNG header, which is read without libpng.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(keelhouse_collaboration PRIVATE PNG::PNG JPEG::JPEG ZLIB::ZLIB)
