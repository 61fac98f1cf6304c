# Output capture and message handler; the threaded cases also run under TSan.
# Also built for Windows and run under Wine.
add_executable(sonflash_capture_test ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp)
target_link_libraries(sonflash_capture_test PRIVATE sonflash_core GTest::gtest GTest::gtest_main)
gtest_discover_tests(sonflash_capture_test TEST_FILTER "-*Threaded*")
gtest_discover_tests(sonflash_capture_test TEST_FILTER "*Threaded*" PROPERTIES LABELS threaded)

# Benchmark, not a test: lines per second through the capture into the queue,
# and the time to build and send a block of 10,000 lines. Build host only.
if(WIN32)
  return()
endif()
add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE sonflash_core)
