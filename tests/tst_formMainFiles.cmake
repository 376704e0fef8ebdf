# The byte-exact send test talks to a loopback peer.
find_package(Qt6 REQUIRED COMPONENTS Network)
target_link_libraries(${TEST_TARGET} PRIVATE Qt6::Network)
