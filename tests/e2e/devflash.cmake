# The real Devflash binary on scenario files of the simulated machine.
if(TARGET Devflash AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  foreach(case success success_feature_reports faults_recovered refused no_reply removed second_device
               no_device wrong_tag path_with_spaces bad_options missing_image)
    add_test(NAME devflash_e2e_${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/devflash_e2e.py $<TARGET_FILE:Devflash>
                     ${PROJECT_SOURCE_DIR}/simulator/scenarios ${case})
    set_tests_properties(devflash_e2e_${case} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
