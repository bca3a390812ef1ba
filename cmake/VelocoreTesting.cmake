# velocore_add_test(<name> [TSAN] [EXPORTS] [TIMEOUT seconds] [SOURCES files...] [LIBS targets...]
#                   [DEFINITIONS defs...] [DEPENDS targets...] [FIXTURES fixtures...])
# One CTest entry per test file (default source: <name>.cpp beside the calling CMakeLists), which runs the suites of
# that file in a process of their own.
# TSAN marks a concurrency suite: it also runs in the ThreadSanitizer build.
# EXPORTS links the program with its symbols exported (for tests that dlopen the program itself).
# DEFINITIONS, DEPENDS and FIXTURES: compile definitions and build dependencies of the program, fixtures the entry
# requires.
#
# Each file is a program of its own, unless VELOCORE_UNITY_BUILD is on: then the test files of one folder make one
# program, compiled as one batch of files (UNITY_BUILD_BATCH_SIZE 0), so that the standard library's and GoogleTest's
# templates are generated once per program instead of once per file or per smaller batch. Each entry then runs the
# program with a filter naming the suites found in its file, and one more entry per program checks that every test of
# the program is run by some entry. Files with more than one source or with EXPORTS stay programs of their own. The
# file-local names of a folder's files then share one unit: a clash is settled by a rename, a helper shared from a
# header of the folder, or a namespace of the file's own.
set_property(GLOBAL PROPERTY VELOCORE_TSAN_TESTS "")
set_property(GLOBAL PROPERTY VELOCORE_TEST_PROGRAMS "")

# Sets <out> to a GoogleTest filter that selects the suites defined in <source>.
function(_velocore_suites_filter source out)
  file(READ ${source} text)
  string(REGEX MATCHALL "(TYPED_TEST_P|TYPED_TEST|TEST_F|TEST_P|TEST)\\([ \t\r\n]*[A-Za-z_][A-Za-z_0-9]*" macros
         "${text}")
  set(patterns "")
  foreach(macro IN LISTS macros)
    string(REGEX MATCH "^[A-Z_]+" kind "${macro}")
    string(REGEX REPLACE "^[A-Z_]+\\([ \t\r\n]*" "" suite "${macro}")
    if(kind STREQUAL "TEST_P")
      list(APPEND patterns "*/${suite}.*")   # Prefix/Suite.Name/0
    elseif(kind STREQUAL "TYPED_TEST")
      list(APPEND patterns "${suite}/*")     # Suite/0.Name
    elseif(kind STREQUAL "TYPED_TEST_P")
      list(APPEND patterns "*/${suite}/*")   # Prefix/Suite/0.Name
    else()
      list(APPEND patterns "${suite}.*")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  if(NOT patterns)
    message(FATAL_ERROR "No test suite found in ${source}")
  endif()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# A test program without sources yet, whose files are compiled in batches when `unity` is on.
function(_velocore_test_program program unity)
  add_executable(${program})
  set_target_properties(${program} PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD ${unity} UNITY_BUILD_BATCH_SIZE 0)
  target_precompile_headers(${program} REUSE_FROM velocore_test_pch)
  velocore_test_code(${program})
  target_link_libraries(${program} PRIVATE velocore_test_support GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

function(velocore_add_test name)
  if(NOT VELOCORE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN;EXPORTS" "TIMEOUT" "SOURCES;LIBS;DEFINITIONS;DEPENDS;FIXTURES" ${ARGN})
  if(VELOCORE_TSAN_TESTS_ONLY AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  list(LENGTH T_SOURCES source_count)

  set(arguments --gtest_brief=1)
  if(VELOCORE_UNITY_BUILD AND source_count EQUAL 1 AND NOT T_EXPORTS)
    # The folder's program, named after the folder.
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" program "${folder}")
    if(NOT TARGET ${program})
      _velocore_test_program(${program} ON)
      set_property(GLOBAL APPEND PROPERTY VELOCORE_TEST_PROGRAMS ${program})
    endif()
    target_sources(${program} PRIVATE ${T_SOURCES})
    _velocore_suites_filter(${CMAKE_CURRENT_SOURCE_DIR}/${T_SOURCES} filter)
    set_property(TARGET ${program} APPEND PROPERTY VELOCORE_SUITE_FILTERS "${filter}")
    list(APPEND arguments --gtest_filter=${filter})
  else()
    set(program ${name})
    _velocore_test_program(${program} OFF)
    target_sources(${program} PRIVATE ${T_SOURCES})
  endif()
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  if(T_DEFINITIONS)
    target_compile_definitions(${program} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${program} ${T_DEPENDS})
  endif()
  if(T_EXPORTS)
    set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  set(labels unit)
  if(T_TSAN)
    set(labels concurrency)
    set_property(GLOBAL APPEND PROPERTY VELOCORE_TSAN_TESTS ${program})
  endif()
  # Every suite of a file runs in one process, which spares a sanitized process start per test case.
  add_test(NAME ${name} COMMAND ${program} ${arguments})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
endfunction()

# A target that builds every concurrency suite, for the ThreadSanitizer build; and for each folder's program, the entry
# that fails when one of its tests lies outside every file's filter (a suite the scan of its file missed).
function(velocore_finish_tests)
  if(NOT VELOCORE_BUILD_TESTS)
    return()
  endif()
  get_property(tsan_tests GLOBAL PROPERTY VELOCORE_TSAN_TESTS)
  add_custom_target(velocore_concurrency_tests)
  if(tsan_tests)
    list(REMOVE_DUPLICATES tsan_tests)
    add_dependencies(velocore_concurrency_tests ${tsan_tests})
  endif()
  get_property(programs GLOBAL PROPERTY VELOCORE_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_property(filters TARGET ${program} PROPERTY VELOCORE_SUITE_FILTERS)
    list(JOIN filters ":" covered)
    add_test(NAME ${program}.EveryTestHasAnEntry COMMAND ${program} --gtest_list_tests --gtest_filter=-${covered})
    # The listing names each suite left over as "Suite." on a line of its own.
    set_tests_properties(${program}.EveryTestHasAnEntry PROPERTIES LABELS unit FAIL_REGULAR_EXPRESSION "\\.\n")
  endforeach()
endfunction()

# velocore_add_e2e_test(<script> [CLASSES <class>...] [NAME <name>] [TIMEOUT <seconds>] [FIXTURES <fixture>...]
#                       [ENVIRONMENT <var=value>...])
# An end-to-end test: the Python <script> of tests/e2e/ drives the host program with Debian's python3-websockets. With
# CLASSES, one entry e2e.<class> per test class, so they run side by side; otherwise one entry e2e.<name> for the
# whole script. Every entry knows the host program, the library and the store file writer; the timeout is 180 s unless
# given.
function(velocore_add_e2e_test script)
  cmake_parse_arguments(E "" "NAME;TIMEOUT" "CLASSES;FIXTURES;ENVIRONMENT" ${ARGN})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 180)
  endif()
  set(environment
    "VELOCORE_HOST=$<TARGET_FILE:velocore_host>" "VELOCORE_LIBRARY=$<TARGET_FILE:velocore>"
    "VELOCORE_STORE_FILE_WRITER=$<TARGET_FILE:store_file_writer>" "VELOCORE_SANITIZERS=${VELOCORE_SANITIZE}"
    "PYTHONDONTWRITEBYTECODE=1" ${E_ENVIRONMENT})
  set(path ${PROJECT_SOURCE_DIR}/tests/e2e/${script})
  if(E_CLASSES)
    set(entries ${E_CLASSES})
  else()
    set(entries ${E_NAME})
  endif()
  foreach(entry IN LISTS entries)
    if(E_CLASSES)
      add_test(NAME e2e.${entry} COMMAND /usr/bin/python3 ${path} -v ${entry})
    else()
      add_test(NAME e2e.${entry} COMMAND /usr/bin/python3 ${path} -v)
    endif()
    set_tests_properties(e2e.${entry} PROPERTIES LABELS unit TIMEOUT ${E_TIMEOUT} ENVIRONMENT "${environment}")
    if(E_FIXTURES)
      set_tests_properties(e2e.${entry} PROPERTIES FIXTURES_REQUIRED "${E_FIXTURES}")
    endif()
  endforeach()
endfunction()
