# Compiles one translation unit of the Windows transport with the MinGW-w64 cross compiler against its own Windows
# headers, syntax only: a call that no longer matches the platform's declarations, or a type that is wrong in the
# 64-bit Windows data model, fails the check. Run as
#   cmake -DCOMPILER=<x86_64-w64-mingw32-g++-posix> -DSOURCE=<file.cpp> -DINCLUDE_DIRS=<dir|dir> -P CompileCheck.cmake
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
set(include_flags "")
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags -I${dir})
endforeach()

execute_process(
  COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror
          ${include_flags} ${SOURCE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile against the MinGW-w64 headers:\n${output}")
endif()
