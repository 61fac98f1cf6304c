# Sonflash's command line, run as processes.
# Part of the Linux build only (POSIX calls, the simulated machine, the Linux binaries).
if(WIN32)
  return()
endif()
add_executable(sonflash_cmdline_test ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cpp)
target_link_libraries(sonflash_cmdline_test PRIVATE sonflash_core GTest::gtest)
target_compile_definitions(sonflash_cmdline_test PRIVATE SONFLASH_BINARY="$<TARGET_FILE:Sonflash>")
add_dependencies(sonflash_cmdline_test Sonflash)
gtest_discover_tests(sonflash_cmdline_test)
