# The real Sonflash binary driven through the Obel stand-in: one test per row of
# the table in sonflash_e2e.py (a family adds rows there, nothing here).
if(TARGET Sonflash AND TARGET obel AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(_runner ${CMAKE_CURRENT_LIST_DIR}/sonflash_e2e.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_runner})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_runner} --list
                  OUTPUT_VARIABLE _rows RESULT_VARIABLE _listed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _listed EQUAL 0)
    message(FATAL_ERROR "sonflash_e2e.py --list failed")
  endif()
  string(REPLACE "\n" ";" _rows "${_rows}")
  foreach(row IN LISTS _rows)
    add_test(NAME sonflash_e2e_${row}
             COMMAND ${Python3_EXECUTABLE} ${_runner} --obel $<TARGET_FILE:obel> --sonflash $<TARGET_FILE:Sonflash>
                     --scenarios ${PROJECT_SOURCE_DIR}/simulator/scenarios ${row})
    set_tests_properties(sonflash_e2e_${row} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
