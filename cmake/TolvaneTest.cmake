# tolvane_add_test(NAME <target> LABEL <label> SOURCES <files...> LIBS <libs...> [TIMEOUT <s>])
# One GoogleTest executable; each of its tests becomes a CTest test carrying the label.
# In the Windows build the executable runs under Wine, headless, in a Wine
# prefix of the build folder (tests/windows/wine-run), and its tests carry the
# label "windows" instead; a suite that links the sandbox gets the sandbox
# host beside it.
if(WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine-run ${PROJECT_BINARY_DIR}/wine-prefix)
  set(TOLVANE_SANDBOX_HOST_PROGRAM "${PROJECT_SOURCE_DIR}/build/asan/tests/windows/sandbox_host" CACHE FILEPATH
    "The Linux sandbox host (tests/windows/sandbox_host.cpp) that the Windows suites' sandboxes run in")
endif()

function(tolvane_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(prefix)
  if(WIN32)
    set(prefix TEST_PREFIX windows.)
    set(T_LABEL windows)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_WINDOWS_PROGRAMS $<TARGET_FILE:${T_NAME}>)
  endif()
  set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(WIN32 AND tolvane_sandbox IN_LIST T_LIBS)
    list(APPEND properties ENVIRONMENT TOLVANE_SANDBOX_HOST_PROGRAM=${TOLVANE_SANDBOX_HOST_PROGRAM})
  endif()
  gtest_discover_tests(${T_NAME} ${prefix} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()
