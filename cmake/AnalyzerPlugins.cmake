# Where the tests install the SDK (component AnalyzerSdk), once, as the fixture AnalyzerSdkInstalled.
set(VELOCORE_ANALYZER_SDK_PREFIX ${PROJECT_BINARY_DIR}/analyzer-sdk)

# velocore_add_analyzer_plugin_project(<fixture> SOURCE_DIR <dir> [CXX_FLAGS flags...])
# Builds the separate CMake project in <dir> against the INSTALLED Analyzer package, the way a plug-in author does,
# as the CTest fixture <fixture>: tests that load its plug-ins require it with
#   set_tests_properties(<test> PROPERTIES FIXTURES_REQUIRED <fixture>)
# The SDK is installed into VELOCORE_ANALYZER_SDK_PREFIX by the fixture AnalyzerSdkInstalled, which every such project
# requires. The project is built with this build's compiler, configuration and sanitizers, and CXX_FLAGS added to its
# compiler flags, into the directory left in <fixture>_BINARY_DIR in the caller's scope. Not registered in the
# ThreadSanitizer-only build, which runs only the concurrency suites.
function(velocore_add_analyzer_plugin_project fixture)
  if(NOT VELOCORE_BUILD_TESTS OR VELOCORE_TSAN_TESTS_ONLY)
    return()
  endif()
  cmake_parse_arguments(P "" "SOURCE_DIR" "CXX_FLAGS" ${ARGN})
  set(sdk_prefix ${VELOCORE_ANALYZER_SDK_PREFIX})

  get_property(sdk_install_added GLOBAL PROPERTY VELOCORE_ANALYZER_SDK_INSTALL_ADDED)
  if(NOT sdk_install_added)
    add_test(NAME analyzer_sdk_install
      COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --component AnalyzerSdk --prefix ${sdk_prefix})
    set_tests_properties(analyzer_sdk_install PROPERTIES FIXTURES_SETUP AnalyzerSdkInstalled LABELS unit)
    set_property(GLOBAL PROPERTY VELOCORE_ANALYZER_SDK_INSTALL_ADDED TRUE)
  endif()

  list(JOIN P_CXX_FLAGS " " cxx_flags)
  string(PREPEND cxx_flags "${CMAKE_CXX_FLAGS} ")
  set(link_flags ${CMAKE_SHARED_LINKER_FLAGS})
  if(VELOCORE_SANITIZE)
    string(APPEND cxx_flags " -fsanitize=${VELOCORE_SANITIZE} -fno-omit-frame-pointer")
    if(VELOCORE_SANITIZE MATCHES "undefined")
      string(APPEND cxx_flags " -fno-sanitize-recover=undefined")
    endif()
    string(APPEND link_flags " -fsanitize=${VELOCORE_SANITIZE}")
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)

  set(binary_dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture})
  add_test(NAME ${fixture}
    COMMAND ${CMAKE_CTEST_COMMAND} --build-and-test ${P_SOURCE_DIR} ${binary_dir}
      --build-generator ${CMAKE_GENERATOR}
      --build-makeprogram ${CMAKE_MAKE_PROGRAM}
      --build-noclean
      --build-options
        -DCMAKE_PREFIX_PATH=${sdk_prefix}
        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        "-DCMAKE_CXX_FLAGS=${cxx_flags}"
        "-DCMAKE_CXX_FLAGS_${build_type}=${CMAKE_CXX_FLAGS_${build_type}}"
        "-DCMAKE_MODULE_LINKER_FLAGS=${link_flags}"
        "-DCMAKE_SHARED_LINKER_FLAGS=${link_flags}")
  set_tests_properties(${fixture} PROPERTIES
    FIXTURES_SETUP ${fixture} FIXTURES_REQUIRED AnalyzerSdkInstalled LABELS unit TIMEOUT 600)
  set(${fixture}_BINARY_DIR ${binary_dir} PARENT_SCOPE)
endfunction()
