#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"

namespace AnalyzerDetail {
struct SimpleArchiveInternals;
} // namespace AnalyzerDetail

// Turns a plug-in's settings into one line of text and back: values written in sequence into a Boost.Serialization
// text archive (library version 17), read back in the same sequence from a text given later. The archive records no
// types, so reads must follow the writes. Copies share one private block.
class ANALYZER_EXPORT SimpleArchive {
public:
    // The archive header is written at once.
    SimpleArchive();
    SimpleArchive(const SimpleArchive& other);
    SimpleArchive& operator=(const SimpleArchive& other);
    ~SimpleArchive();

    // Each write is true unless the archive reported an error.
    bool operator<<(int value);
    bool operator<<(unsigned int value);
    bool operator<<(long long value);
    bool operator<<(unsigned long long value);
    bool operator<<(double value);
    bool operator<<(bool value);
    bool operator<<(const char* text);
    bool operator<<(Channel& channel);

    // Everything written so far, header included; valid until the next GetString or string read.
    const char* GetString();

    // Replaces any earlier input with the text and checks its header; a text without the header of this format (or
    // with a library version above 17) throws boost::archive::archive_exception and leaves no input.
    void SetString(const char* text);

    // Each read is false when there is no input, when the input has reached its end, or when the read fails (after
    // which the input stays failed); the value is set only by a read that succeeds.
    bool operator>>(int& value);
    bool operator>>(unsigned int& value);
    bool operator>>(long long& value);
    bool operator>>(unsigned long long& value);
    bool operator>>(double& value);
    bool operator>>(bool& value);
    bool operator>>(Channel& channel);
    // Points `text` at the string read, valid until the next GetString or string read.
    bool operator>>(const char** text);

private:
    AnalyzerDetail::SimpleArchiveInternals* mInternals;
};
