# velocore_add_test(<name> [TSAN] [EXPORTS] [SOURCES files...] [LIBS targets...])
# One test program per test file (default source: <name>.cpp beside the calling CMakeLists).
# TSAN marks a concurrency suite: it also runs in the ThreadSanitizer build.
# EXPORTS links the program with its symbols exported (for tests that dlopen the program itself).
set_property(GLOBAL PROPERTY VELOCORE_TSAN_TESTS "")

function(velocore_add_test name)
  if(NOT VELOCORE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN;EXPORTS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(VELOCORE_TSAN_TESTS_ONLY AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velocore_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set(labels unit)
  if(T_TSAN)
    set(labels concurrency)
    set_property(GLOBAL APPEND PROPERTY VELOCORE_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
endfunction()

# A target that builds every concurrency suite, for the ThreadSanitizer build.
function(velocore_finish_tests)
  if(NOT VELOCORE_BUILD_TESTS)
    return()
  endif()
  get_property(tsan_tests GLOBAL PROPERTY VELOCORE_TSAN_TESTS)
  add_custom_target(velocore_concurrency_tests)
  if(tsan_tests)
    add_dependencies(velocore_concurrency_tests ${tsan_tests})
  endif()
endfunction()
