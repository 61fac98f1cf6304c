# Sonflash's command line, run as processes.
add_executable(sonflash_cmdline_test ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cpp)
target_link_libraries(sonflash_cmdline_test PRIVATE sonflash_core GTest::gtest)
# Relative to the test's own folder, so that it is found wherever the build
# folder is seen from (under Wine it is on another drive letter).
target_compile_definitions(sonflash_cmdline_test PRIVATE
  SONFLASH_BINARY="$<PATH:RELATIVE_PATH,$<TARGET_FILE:Sonflash>,$<TARGET_FILE_DIR:sonflash_cmdline_test>>")
add_dependencies(sonflash_cmdline_test Sonflash)
gtest_discover_tests(sonflash_cmdline_test)
