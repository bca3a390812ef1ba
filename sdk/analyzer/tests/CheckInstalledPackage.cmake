cmake_minimum_required(VERSION 3.25)
# Checks the installed SDK package the way a plug-in author without CMake meets it: pkg-config finds it, a C++17 plug-in
# that includes every installed header compiles and links with its flags alone and asks for the versioned library, and
# the unversioned library name that older plug-ins ask for leads to the same file.
# Run with -DPREFIX=<install prefix> -DLIBDIR=<lib dir under it> -DINCLUDEDIR=<include dir under it> -DCXX=<compiler>
# -DPKG_CONFIG=<pkg-config> -DOBJDUMP=<objdump> -DVERSION=<x.y> -DSOVERSION=<x> -DPLUGIN_SOURCE=<.cpp>
# -DWORK_DIR=<scratch dir>.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)

run(${PKG_CONFIG} --modversion analyzer)
if(NOT output STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives version '${output}', the package is ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags analyzer)
separate_arguments(cflags UNIX_COMMAND "${output}")
run(${PKG_CONFIG} --libs analyzer)
separate_arguments(libs UNIX_COMMAND "${output}")

file(GLOB_RECURSE headers RELATIVE ${PREFIX}/${INCLUDEDIR} ${PREFIX}/${INCLUDEDIR}/analyzer/*.h)
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${PREFIX}/${INCLUDEDIR}/analyzer")
endif()
list(TRANSFORM headers REPLACE "(.+)" "#include \"\\1\"\n")
file(WRITE ${WORK_DIR}/AllHeaders.cpp ${headers})

# The plug-in, with a unit that includes every installed header beside it.
set(plugin ${WORK_DIR}/libMinimalAnalyzer.so)
run(${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror -fPIC -shared -fvisibility=hidden ${cflags} ${PLUGIN_SOURCE}
  ${WORK_DIR}/AllHeaders.cpp -o ${plugin} ${libs} -Wl,--no-undefined)

set(soname libAnalyzer.so.${SOVERSION})
string(REPLACE "." "\\." soname_pattern ${soname})
run(${OBJDUMP} -p ${plugin})
if(NOT output MATCHES "NEEDED +${soname_pattern}\n")
  message(FATAL_ERROR "the plug-in does not ask for ${soname}:\n${output}")
endif()
set(library ${PREFIX}/${LIBDIR}/libAnalyzer.so.${VERSION})
run(${OBJDUMP} -p ${library})
if(NOT output MATCHES "SONAME +${soname_pattern}\n")
  message(FATAL_ERROR "${library} is not named ${soname}:\n${output}")
endif()
file(REAL_PATH ${library} library)
foreach(name IN ITEMS ${soname} libAnalyzer.so)
  file(REAL_PATH ${PREFIX}/${LIBDIR}/${name} target)
  if(NOT target STREQUAL library)
    message(FATAL_ERROR "${name} leads to '${target}', not to ${library}")
  endif()
endforeach()
message(STATUS "analyzer package: pkg-config, C++17 headers, ${soname}")
