# The built executable in a real X server (xvfb-run, xdotool); skipped with
# code 77 where no X server can be had.
find_package(Qt6 REQUIRED COMPONENTS Network)
target_link_libraries(${TEST_TARGET} PRIVATE Qt6::Network)
target_compile_definitions(${TEST_TARGET} PRIVATE WIREVANE_EXECUTABLE="$<TARGET_FILE:wirevane>")
add_dependencies(${TEST_TARGET} wirevane)
set_tests_properties(${TEST_TARGET} PROPERTIES
  LABELS gui-e2e
  SKIP_RETURN_CODE 77
  TIMEOUT 300)

# What `cmake --install` gives a user: the program, its menu entry and icon,
# and the codec's shared library with its header.
add_test(NAME install_layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check
          -P ${CMAKE_CURRENT_SOURCE_DIR}/e2e/install_check.cmake)
set_tests_properties(install_layout PROPERTIES LABELS install TIMEOUT 120)
