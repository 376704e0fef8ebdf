# OpenSSL's AES-128-ECB is the reference the cipher is measured against.
find_package(OpenSSL REQUIRED)
target_link_libraries(${BENCH_TARGET} PRIVATE OpenSSL::Crypto)
