# The real Sonflash binary driven through the Obel stand-in.
if(TARGET Sonflash AND TARGET obel AND NOT WIN32)
  foreach(case help bad_options package_fails_to_load commands package_without_client_image
               run_captures_both_streams client_only)
    add_test(NAME sonflash_e2e_${case}
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sonflash_e2e.sh $<TARGET_FILE:obel> $<TARGET_FILE:Sonflash> ${case})
    set_tests_properties(sonflash_e2e_${case} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
