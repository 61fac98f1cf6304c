# The flashing controller in process, with scripted updaters.
# Part of the Linux build only (POSIX calls, the simulated machine, the Linux binaries).
if(WIN32)
  return()
endif()
add_executable(sonflash_controller_test ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp)
target_link_libraries(sonflash_controller_test PRIVATE sonflash_core GTest::gtest)
gtest_discover_tests(sonflash_controller_test PROPERTIES LABELS threaded ENVIRONMENT
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/controller_tsan.supp")
