cmake_minimum_required(VERSION 3.25)
# Fails unless every symbol the library exports belongs to an SDK class: its members, and the vtables and type
# information of the polymorphic ones. Run with -DNM=<nm> -DLIBRARY=<libAnalyzer.so>.
set(sdk_classes
  Analyzer Analyzer2 AnalyzerChannelData AnalyzerHelpers AnalyzerResults AnalyzerResultsData AnalyzerSettings
  AnalyzerSettingInterface AnalyzerSettingInterfaceBool AnalyzerSettingInterfaceChannel
  AnalyzerSettingInterfaceInteger AnalyzerSettingInterfaceNumberList AnalyzerSettingInterfaceText BitExtractor
  ChannelData ClockGenerator DataBuilder DeviceCollection SimpleArchive SimulationChannelDescriptor
  SimulationChannelDescriptorData SimulationChannelDescriptorGroup)

execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(seen_classes "")
set(foreign "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "^(typeinfo name for |typeinfo for |vtable for )" "" name "${name}")
  string(REGEX MATCH "^[A-Za-z0-9_]+" class "${name}")
  if(class IN_LIST sdk_classes)
    list(APPEND seen_classes ${class})
  else()
    list(APPEND foreign "${line}")
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n" foreign_text)
  message(FATAL_ERROR "symbols outside the SDK's classes are exported:\n${foreign_text}")
endif()
foreach(class IN LISTS sdk_classes)
  if(NOT class IN_LIST seen_classes)
    message(FATAL_ERROR "nothing of ${class} is exported")
  endif()
endforeach()
message(STATUS "exports: only the SDK's classes")
