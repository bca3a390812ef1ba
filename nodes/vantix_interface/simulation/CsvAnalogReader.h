#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <string>
#include <vector>

// Recorded analog samples for simulated channels, read from CSV files into one process-wide table by channel. A line
// holds one sample: the value after the first ',' (after the first space at or past that ',', when there is one), or
// the whole line without a ','; the value, in volts, becomes a 12-bit code (x 1.33 x 2048, clamped to -2048..2047).
//
// The files ch1.csv, ch2.csv ... lie in one directory fixed at build time (the VELOCORE_ANALOG_CSV_DIRECTORY cache
// variable); tests point it elsewhere with SetDirectory. The table is locked, so it may be filled while simulated
// captures read it.
class CsvAnalogReader {
public:
    // Appends the samples of the file at `path` to `samples`. A file that cannot be opened is reported ("Error opening
    // analog file") and adds nothing.
    static void LoadFile(const std::string& path, std::vector<S16>& samples);
    // The samples of one file, read as LoadFile does.
    static std::vector<S16> ReadFile(const std::string& path);
    // Loads the files ch1.csv to ch<count>.csv into channels 0 to count - 1, replacing what the table held for them,
    // with a log line per channel. Returns 1.
    static U32 LoadFiles(U32 count);
    // A copy of the channel's samples; a channel never loaded is entered empty.
    static std::vector<S16> GetSamples(U32 channel);
    // The sample at `index` modulo the length, so a short recording repeats; 0 for an empty one.
    static S16 GetSampleWrapped(const std::vector<S16>& samples, U64 index);

    // The directory LoadFiles reads, with its trailing '/'.
    static std::string GetDirectory();
    static void SetDirectory(const std::string& directory);
};
