# The receive thread and its hand-over are also run under ThreadSanitizer
# (ctest -L threads in a -DWIREVANE_SANITIZE=thread build).
set_tests_properties(${TEST_TARGET} PROPERTIES LABELS "threads;network" TIMEOUT 240)
