#pragma once

#include <map>

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/object_ptr.h"

class AnalyzerChannelData;
class AnalyzerResults;

// The context the analyzer host builds for one analysis run and hands to the analyzer with Analyzer::Init: the channel
// data by channel index, the sample rate, the analyzer's results, and the host's callbacks. It owns none of the objects
// it points to and has no lock: it is filled before the analysis starts and read during it.
class ANALYZER_EXPORT DeviceCollection {
public:
    // Implemented by the host; called on the thread of whoever calls SetResults or ReportProgress.
    struct ANALYZER_EXPORT Callbacks {
        virtual ~Callbacks();
        // The analyzer handed over its results object (possibly null, possibly the same as before).
        virtual void OnSetResults(AnalyzerResults* results) = 0;
        // The analysis has progressed up to the sample number.
        virtual void OnReportProgress(U64 sample) = 0;
    };

    // Throws std::runtime_error "Callbacks must be specified" for null callbacks.
    explicit DeviceCollection(jss::object_ptr<Callbacks> callbacks);
    ~DeviceCollection();

    // Sets or replaces the channel data of the channel index.
    void SetChannelData(U32 channelIndex, jss::object_ptr<AnalyzerChannelData> channelData);
    // Null for an index without data.
    jss::object_ptr<AnalyzerChannelData> GetChannelData(U32 channelIndex) const;
    void ClearChannelData();

    // Stores the results and tells the host through OnSetResults, every time.
    void SetResults(jss::object_ptr<AnalyzerResults> results);
    jss::object_ptr<AnalyzerResults> GetResults() const;

    // The rate the channels' data was sampled at (0 until set); the analyzer host sets it before the analysis starts.
    void SetSampleRate(U32 sampleRate);
    U32 GetSampleRate() const;

    // Tells the host through OnReportProgress; nothing is stored.
    void ReportProgress(U64 sample);

private:
    jss::object_ptr<Callbacks> mCallbacks;
    std::map<U32, jss::object_ptr<AnalyzerChannelData>> mChannelData;
    jss::object_ptr<AnalyzerResults> mResults;
    U32 mSampleRate = 0;
};
