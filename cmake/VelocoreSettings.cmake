# Compiler settings shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Diagnostic lines name their source file by its path within the source tree, the same on every machine. The compiler
# sees a file by its absolute path, or relative to the build directory when a compiler cache shortens the paths under
# its base directory.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
file(RELATIVE_PATH velocore_source_from_build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
if(velocore_source_from_build)
  string(REGEX REPLACE "([^/])$" "\\1/" velocore_source_from_build ${velocore_source_from_build})
  add_compile_options(-fmacro-prefix-map=${velocore_source_from_build}=)
endif()
if(VELOCORE_UNITY_BUILD)
  # A batch includes the .cpp files, so GCC takes a class there that holds a file-local type for one in a header, which
  # other units could see differently. Each .cpp is still one unit in a normal build, which keeps the check.
  add_compile_options(-Wno-subobject-linkage)
  # GCC collects its garbage from 128 MB of heap on: in a batch of sources, or a test unit with its many instantiated
  # templates, that takes a tenth of the compile time or more. From 768 MB on, such a unit rarely collects at all, and
  # the largest still stay under 2 GB.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(--param=ggc-min-heapsize=786432)
  endif()
endif()

if(VELOCORE_SANITIZE)
  add_compile_options(-fsanitize=${VELOCORE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELOCORE_SANITIZE})
  # Sanitizer builds also check the lock order (RankedMutex), whatever their optimisation.
  add_compile_definitions(VELOCORE_SANITIZED)
  if(VELOCORE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(VELOCORE_SANITIZE MATCHES "thread")
    # Asio runs each handler inside a pair of std::atomic_thread_fence calls, which ThreadSanitizer cannot see (GCC
    # warns with -Wtsan at every use). They add nothing here: the handler queues that hand work between threads are
    # guarded by mutexes, which ThreadSanitizer does see. Asio's own switch leaves them out of this build only.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

# Test code in the sanitizer builds: the test programs, their precompiled header and the libraries that only tests (and
# benchmarks) use. Most of a test unit's compile time goes to generating and instrumenting the code of its many small
# test bodies and assertions, which runs only briefly: without optimisation, and with the address checks as calls into
# the sanitizer's runtime rather than inline, it compiles in far less time and checks the same. (Under ThreadSanitizer,
# which instruments every access to a local that optimisation would keep in a register, unoptimised test code compiles
# no faster.) Test code carries no debug information either: a failed assertion names its file and line itself, and a
# sanitizer's report still names every function of its stacks, with the file and line of each frame in the product's
# sources, which keep the build type's flags.
# UndefinedBehaviorSanitizer's null and alignment checks, a branch at every pointer use, leave test code too: a null
# pointer a test follows still faults under AddressSanitizer, and the product's sources keep every check.
set(VELOCORE_TEST_CODE_OPTIONS "")
if(VELOCORE_SANITIZE)
  set(VELOCORE_TEST_CODE_OPTIONS -g0)
endif()
if(VELOCORE_SANITIZE MATCHES "address")
  list(APPEND VELOCORE_TEST_CODE_OPTIONS -O0 --param=asan-instrumentation-with-call-threshold=0)
endif()
if(VELOCORE_SANITIZE MATCHES "undefined")
  list(APPEND VELOCORE_TEST_CODE_OPTIONS -fno-sanitize=alignment,null)
endif()

# velocore_test_code(<targets...>): compiles the targets as test code (above).
function(velocore_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${VELOCORE_TEST_CODE_OPTIONS})
  endforeach()
endfunction()

# velocore_use_product_pch(<targets...>): in a batch build (VELOCORE_UNITY_BUILD), the libraries' sources use one
# precompiled header of the standard library's and rapidjson's headers (velocore_product_pch), parsed once instead of
# once per batch; other builds keep each source's own includes, so that a missing one still fails there. A source
# built for an instruction set of its own (a -m option) parses its headers itself.
function(velocore_use_product_pch)
  if(NOT VELOCORE_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM velocore_product_pch)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
      get_source_file_property(options ${source} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(options MATCHES "(^|;)-m")
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# Static internal library of one subsystem folder: every .cpp of the folder and of its FOLDERS (sub-folders by
# concern), the folder's parent on the include path.
function(velocore_add_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;FOLDERS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${folder_sources})
  endforeach()
  # Platform files are named for their platform and built only there.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "Linux[^/]*\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "Windows[^/]*\\.cpp$")
  endif()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  get_filename_component(include_root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# velocore_compile_alone(<files...>): keeps files out of the batches of a unity build (VELOCORE_UNITY_BUILD), each
# compiled as a unit of its own: for a file whose file-local names (a device model's command codes, a reader's type
# aliases) another file of the same library defines as well, where one set per file reads best. Call it in the folder
# that creates the target.
function(velocore_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
