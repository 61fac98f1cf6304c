# The 1 ms timer resolution Sonflash holds, over the stand-in's winmm, on each
# way out of the program (death tests: each case ends its own process).
if(WIN32)
  return()
endif()
add_executable(sonflash_timer_test ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp)
target_link_libraries(sonflash_timer_test PRIVATE sonflash_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(sonflash_timer_test)
