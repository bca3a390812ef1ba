# The digital encoding fuzz entry point. In every build it runs as an ordinary test over the saved corpus, mutations
# of it and bounded pseudo-random inputs (so the sanitizer builds check it); with VELOCORE_FUZZ (clang only) it also
# becomes a libFuzzer program, sample_sequence_fuzzer, that is run by hand:
#   sample_sequence_fuzzer -max_total_time=60 <work dir> core/sample_data/tests/fuzz_corpus
velocore_add_test(SampleSequenceFuzzTest SOURCES SampleSequenceFuzzTest.cpp SampleSequenceFuzz.cpp LIBS sample_data)
if(TARGET SampleSequenceFuzzTest)
  target_compile_definitions(SampleSequenceFuzzTest PRIVATE
    VELOCORE_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus")
endif()

option(VELOCORE_FUZZ "Build the libFuzzer programs (clang); they are not part of the test run" OFF)
if(VELOCORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELOCORE_FUZZ needs clang")
  endif()
  # Built from the encoding's own sources and the few foundation files they use, all instrumented for coverage,
  # rather than from the whole libraries.
  set(fuzzed_sources
    sample_data/ByteArray.cpp sample_data/RunLength.cpp sample_data/SampleSequence.cpp
    sample_data/SampleSequenceEncoder.cpp sample_data/SampleSequenceIterator.cpp sample_data/SampleSequencePtr.cpp
    graph/serialization/SerializationStream.cpp graph/serialization/DeserializationStream.cpp
    tervan_base/TervanException.cpp tervan_base/diagnostics/Assert.cpp)
  list(TRANSFORM fuzzed_sources PREPEND ${PROJECT_SOURCE_DIR}/core/)
  add_executable(sample_sequence_fuzzer SampleSequenceFuzz.cpp ${fuzzed_sources})
  target_include_directories(sample_sequence_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/core)
  target_compile_options(sample_sequence_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(sample_sequence_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
