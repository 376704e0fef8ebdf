# The window's tests talk to loopback peers made with Qt's own sockets; the
# receive thread runs in them, so they also run under ThreadSanitizer.
find_package(Qt6 REQUIRED COMPONENTS Network)
target_link_libraries(${TEST_TARGET} PRIVATE Qt6::Network)
set_tests_properties(${TEST_TARGET} PROPERTIES LABELS "threads")
