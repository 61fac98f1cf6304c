# The firmware package holder, built with the image readers and the patch analysis from their
# own sources (see tests/avnera and tests/conexant), so it does not wait on the rest of Sonflash.
# Zips are made by host tools at test time; the Windows build makes them with QuaZip instead.
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)
# QuaZip is found once at the top level (its package file cannot be found twice).
if(NOT WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(ZIP_PROGRAM zip REQUIRED)
endif()

add_library(package_holder STATIC
  ${PROJECT_SOURCE_DIR}/sonflash/audiofwcontroller.cpp
  ${PROJECT_SOURCE_DIR}/sonflash/audiofwcontroller.h)
set_target_properties(package_holder PROPERTIES AUTOMOC ON)
target_include_directories(package_holder PUBLIC ${PROJECT_SOURCE_DIR}/sonflash)
target_link_libraries(package_holder PUBLIC Qt5::Core QuaZip::QuaZip avnera_images cx_patch_code)

add_executable(package_test ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp)
target_include_directories(package_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/avnera)
target_link_libraries(package_test PRIVATE package_holder GTest::gtest_main)
if(NOT WIN32)
  target_compile_definitions(package_test PRIVATE
    PYTHON_PROGRAM="${Python3_EXECUTABLE}" ZIP_PROGRAM="${ZIP_PROGRAM}")
endif()
gtest_discover_tests(package_test)

# Loading time and memory of a package; a benchmark, run by hand on the build host.
if(WIN32)
  return()
endif()
add_executable(package_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/package_bench.cpp)
target_include_directories(package_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/avnera)
target_link_libraries(package_bench PRIVATE package_holder)
target_compile_definitions(package_bench PRIVATE PYTHON_PROGRAM="${Python3_EXECUTABLE}")
