# Compiler settings shared by every target.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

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
