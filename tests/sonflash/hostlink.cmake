# Host link: exact bytes of commands and blocks, in process and against the binary.
find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
add_executable(sonflash_hostlink_test ${CMAKE_CURRENT_LIST_DIR}/hostlink_test.cpp)
target_link_libraries(sonflash_hostlink_test PRIVATE sonflash_core Qt5::Test GTest::gtest)
# Relative to the test's own folder, as in cmdline.cmake.
target_compile_definitions(sonflash_hostlink_test PRIVATE
  SONFLASH_BINARY="$<PATH:RELATIVE_PATH,$<TARGET_FILE:Sonflash>,$<TARGET_FILE_DIR:sonflash_hostlink_test>>")
add_dependencies(sonflash_hostlink_test Sonflash)
gtest_discover_tests(sonflash_hostlink_test)

# Fuzz target for the command reader (clang, -fsanitize=fuzzer).
if(UT_FUZZ)
  add_executable(fuzz_commands ${CMAKE_CURRENT_LIST_DIR}/fuzz_commands.cpp)
  target_compile_options(fuzz_commands PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_commands PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_commands PRIVATE sonflash_core)
endif()
