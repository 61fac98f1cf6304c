# Options shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(UT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(UT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT UT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "UT_SANITIZE must be '', 'address' or 'thread'")
endif()

if(WIN32)
  # Wide-character Windows API, no min/max macros, Windows 7 and later.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
  # Self-contained executables: nothing to ship beside them.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Windows-API libraries a target needs, by their SDK names (hid, setupapi, ...).
# Elsewhere each name maps to the one stand-in library.
# Usage: ut_link_windows(target PUBLIC|PRIVATE|INTERFACE lib...)
function(ut_link_windows target scope)
  if(WIN32)
    target_link_libraries(${target} ${scope} ${ARGN})
  else()
    target_link_libraries(${target} ${scope} winapi)
  endif()
endfunction()
