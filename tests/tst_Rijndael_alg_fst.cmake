# OpenSSL is the independent AES implementation the cipher is checked against;
# nm lists what the executable and the shared library export.
find_package(OpenSSL REQUIRED)
target_link_libraries(${TEST_TARGET} PRIVATE OpenSSL::Crypto)
target_compile_definitions(${TEST_TARGET} PRIVATE
  WIREVANE_NM="${CMAKE_NM}"
  WIREVANE_EXECUTABLE="$<TARGET_FILE:wirevane>"
  WIREVANE_CODEC_LIBRARY="$<TARGET_FILE:wirevane_codec_shared>")
add_dependencies(${TEST_TARGET} wirevane wirevane_codec_shared)
