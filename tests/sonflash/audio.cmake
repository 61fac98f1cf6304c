# The audio service stopper and the default endpoint snapshot over the
# simulated services and endpoints, with the stand-in's service manager, COM
# and Core Audio functions they rely on. Built from their own sources so that
# they do not wait for the rest of Sonflash to link.
if(NOT WIN32)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core)
  add_executable(sonflash_audio_test
    ${CMAKE_CURRENT_LIST_DIR}/audio_services_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/audio_endpoints_test.cpp
    ${CMAKE_SOURCE_DIR}/sonflash/scopedaudioservicestopper.cpp
    ${CMAKE_SOURCE_DIR}/sonflash/defaultaudioendpointsnapshot.cpp)
  target_include_directories(sonflash_audio_test PRIVATE ${CMAKE_SOURCE_DIR}/sonflash)
  target_link_libraries(sonflash_audio_test PRIVATE Qt5::Core winapi simulator test_support GTest::gtest GTest::gtest_main)
  # The stopper runs on pool threads in the program: these also run under TSan.
  gtest_discover_tests(sonflash_audio_test PROPERTIES LABELS threaded TIMEOUT 60)
endif()
