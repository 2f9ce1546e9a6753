# plimo_test(name LABEL labels... SOURCES ... LIBS ...): one GoogleTest executable, one CTest entry.
# Labels: unit (no sound server), audio (needs one), gui (Qt offscreen), tsan (also run under the thread sanitizer).
function(plimo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "PLIMO_SOURCE_DIR=${CMAKE_SOURCE_DIR};PLIMO_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # Audio tests share the test server's sinks: what one plays, another would capture.
  if("audio" IN_LIST T_LABEL)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK plimo_sound_server)
  endif()
endfunction()

# plimo_fuzz(name SOURCES ... LIBS ...)
function(plimo_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
