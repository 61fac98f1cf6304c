# The real Devflash binary on scenario files of the simulated machine: one test
# per row of the case table in devflash_e2e.py.
if(TARGET Devflash AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(_devflash_e2e ${CMAKE_CURRENT_LIST_DIR}/devflash_e2e.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_devflash_e2e})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_devflash_e2e} --list OUTPUT_VARIABLE _devflash_cases
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _devflash_listed)
  if(NOT _devflash_listed EQUAL 0 OR _devflash_cases STREQUAL "")
    message(FATAL_ERROR "devflash_e2e.py --list gave no cases")
  endif()
  foreach(case ${_devflash_cases})
    add_test(NAME devflash_e2e_${case}
             COMMAND ${Python3_EXECUTABLE} ${_devflash_e2e} $<TARGET_FILE:Devflash>
                     ${PROJECT_SOURCE_DIR}/simulator/scenarios ${case})
    set_tests_properties(devflash_e2e_${case} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
