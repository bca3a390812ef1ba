/*
 * Reads recorded samples line by line into a table shared by the whole process, and hands out
 * copies of them. LoadFiles takes the directory from the table, reads each file through ReadFile
 * and LoadFile, where SampleOfLine converts each line, and then moves the result into the table.
 * Callers fetch a channel with GetSamples and index their own copy with GetSampleWrapped, which
 * needs no lock.
 */
#include "vantix_interface/simulation/CsvAnalogReader.h"

#include "tervan_base/diagnostics/Assert.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#ifndef VELOCORE_ANALOG_CSV_DIRECTORY
#define VELOCORE_ANALOG_CSV_DIRECTORY "analog/"
#endif

namespace {

constexpr double kLargestSample = 2047.0;
constexpr double kSmallestSample = -2048.0;

// An empty directory stays empty, so file names then resolve against the working directory and not
// against the root.
std::string WithTrailingSlash(std::string directory) {
    if (!directory.empty() && directory.back() != '/') {
        directory.push_back('/');
    }
    return directory;
}

struct CsvTable {
    // Guards everything below; a leaf lock, never held while a file is read.
    std::mutex mMutex;
    std::map<U32, std::vector<S16>> mChannels;
    std::string mDirectory = WithTrailingSlash(VELOCORE_ANALOG_CSV_DIRECTORY);
};

CsvTable& Table() {
    static CsvTable table;
    return table;
}

S16 SampleOfLine(const std::string& line) {
    size_t start = 0;
    const size_t comma = line.find(',');
    if (comma != std::string::npos) {
        // In "0.5, 1.0" the comma is at 3 and the space at 4, so parsing starts at 5; in "0.5,1.0"
        // it starts at 4, just past the comma.
        const size_t space = line.find(' ', comma);
        start = space != std::string::npos ? space + 1 : comma + 1;
    }
    // Text that is no number parses as 0, so a heading or blank line still adds a sample and
    // shifts those after it. A value of 0.5 gives 1361.92, truncated to 1361.
    const double x = std::strtod(line.c_str() + start, nullptr) * 1.33 * 2048;
    // NaN fails both range comparisons below and would reach the integer conversion, which is
    // undefined for it.
    if (std::isnan(x)) {
        return 0;
    }
    if (x > kLargestSample) {
        return static_cast<S16>(kLargestSample);
    }
    if (x < kSmallestSample) {
        return static_cast<S16>(kSmallestSample);
    }
    return static_cast<S16>(x);
}

} // namespace

void CsvAnalogReader::LoadFile(const std::string& path, std::vector<S16>& samples) {
    std::ifstream file(path);
    if (!file.is_open()) {
        TERVAN_LOG("Error opening analog file");
        return;
    }
    std::string line;
    while (std::getline(file, line)) {
        samples.push_back(SampleOfLine(line));
    }
}

std::vector<S16> CsvAnalogReader::ReadFile(const std::string& path) {
    std::vector<S16> samples;
    LoadFile(path, samples);
    return samples;
}

U32 CsvAnalogReader::LoadFiles(U32 count) {
    const std::string directory = GetDirectory();
    for (U32 channel = 0; channel < count; ++channel) {
        // Channel 0 comes from ch1.csv. The file is read before the lock is taken, so readers of
        // the table wait only for the move; a file that cannot be opened leaves its channel empty.
        std::vector<S16> samples = ReadFile(directory + "ch" + std::to_string(channel + 1) + ".csv");
        TERVAN_LOG("AnalogFile " + std::to_string(channel) + " loaded!");
        CsvTable& table = Table();
        std::lock_guard lock(table.mMutex);
        table.mChannels[channel] = std::move(samples);
    }
    return 1;
}

std::vector<S16> CsvAnalogReader::GetSamples(U32 channel) {
    CsvTable& table = Table();
    std::lock_guard lock(table.mMutex);
    // Indexing the map inserts a missing channel, so even this read changes the table and needs
    // the lock. The returned copy is complete before the lock is released.
    return table.mChannels[channel];
}

S16 CsvAnalogReader::GetSampleWrapped(const std::vector<S16>& samples, U64 index) {
    if (samples.empty()) {
        return 0;
    }
    return samples[index % samples.size()];
}

std::string CsvAnalogReader::GetDirectory() {
    CsvTable& table = Table();
    std::lock_guard lock(table.mMutex);
    return table.mDirectory;
}

void CsvAnalogReader::SetDirectory(const std::string& directory) {
    CsvTable& table = Table();
    std::lock_guard lock(table.mMutex);
    table.mDirectory = WithTrailingSlash(directory);
}
