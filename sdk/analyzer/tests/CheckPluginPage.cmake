cmake_minimum_required(VERSION 3.25)
# Builds the plug-in project that docs/writing-plugins.md shows (its CMakeLists.txt and MyDecoder.cpp, taken from the
# page's blocks fenced as "```cmake CMakeLists.txt" and "```cpp MyDecoder.cpp") against the installed SDK, as its author
# would, with every warning an error; then checks that the library exports the three functions the host loads by name,
# unmangled, and defines no GNU unique symbol.
# Run with -DPAGE=<the page> -DWORK_DIR=<scratch dir> -DPREFIX=<SDK install prefix> -DGENERATOR=<generator>
# -DMAKE_PROGRAM=<make program> -DCXX=<compiler> -DBUILD_TYPE=<configuration> -DCXX_FLAGS=<flags>
# -DCONFIGURATION_CXX_FLAGS=<flags of the configuration> -DLINK_FLAGS=<flags> -DNM=<nm>.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# The text of the one block of the page whose fence line is exactly ```<info>, into <out>.
function(page_block text info out)
  set(fence "```${info}\n")
  string(FIND "${text}" "${fence}" first)
  string(FIND "${text}" "${fence}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${PAGE} must hold exactly one block fenced as ```${info}")
  endif()
  string(LENGTH "${fence}" fence_length)
  math(EXPR begin "${first} + ${fence_length}")
  string(SUBSTRING "${text}" ${begin} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "the block fenced as ```${info} in ${PAGE} is not closed")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

file(READ ${PAGE} page)
page_block("${page}" "cmake CMakeLists.txt" project)
page_block("${page}" "cpp MyDecoder.cpp" source)

file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/source/CMakeLists.txt "${project}")
file(WRITE ${WORK_DIR}/source/MyDecoder.cpp "${source}")

string(TOUPPER "${BUILD_TYPE}" configuration)
run(${CMAKE_COMMAND} -S ${WORK_DIR}/source -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -Wall -Wextra -Wpedantic -Werror"
  "-DCMAKE_CXX_FLAGS_${configuration}=${CONFIGURATION_CXX_FLAGS}" "-DCMAKE_MODULE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

set(library ${WORK_DIR}/build/libMyDecoder.so)
if(NOT EXISTS ${library})
  message(FATAL_ERROR "the page's project made no ${library}")
endif()
run(${NM} -D --defined-only ${library})
foreach(name IN ITEMS GetAnalyzerName CreateAnalyzer DestroyAnalyzer)
  if(NOT output MATCHES "[0-9a-f]+ T ${name}\n")
    message(FATAL_ERROR "${library} does not export ${name} unmangled:\n${output}")
  endif()
endforeach()
if(output MATCHES "[0-9a-f]+ u [^\n]+")
  message(FATAL_ERROR "${library} defines GNU unique symbols: ${CMAKE_MATCH_0}")
endif()
message(STATUS "the plug-in of ${PAGE} builds against the installed SDK and exports its three functions")
