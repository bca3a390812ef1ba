/*
 * Connects an analysis to its host: channel data, results and sample rate are stored for lookup,
 * while new results and progress are also passed straight to the host's callbacks on the calling
 * thread.
 */
#include "analyzer/DeviceCollection.h"

#include <stdexcept>

DeviceCollection::Callbacks::~Callbacks() = default;

DeviceCollection::DeviceCollection(jss::object_ptr<Callbacks> callbacks) : mCallbacks(callbacks) {
    // Tested once here, so SetResults and ReportProgress can call through the pointer unchecked.
    if (!mCallbacks) {
        throw std::runtime_error("Callbacks must be specified");
    }
}

DeviceCollection::~DeviceCollection() = default;

void DeviceCollection::SetChannelData(U32 channelIndex, jss::object_ptr<AnalyzerChannelData> channelData) {
    mChannelData[channelIndex] = channelData;
}

jss::object_ptr<AnalyzerChannelData> DeviceCollection::GetChannelData(U32 channelIndex) const {
    const auto found = mChannelData.find(channelIndex);
    return found == mChannelData.end() ? nullptr : found->second;
}

void DeviceCollection::ClearChannelData() {
    mChannelData.clear();
}

void DeviceCollection::SetResults(jss::object_ptr<AnalyzerResults> results) {
    // Stored before the callback runs, so a host calling GetResults from OnSetResults already gets
    // the new object.
    mResults = results;
    mCallbacks->OnSetResults(results.get());
}

jss::object_ptr<AnalyzerResults> DeviceCollection::GetResults() const {
    return mResults;
}

void DeviceCollection::SetSampleRate(U32 sampleRate) {
    mSampleRate = sampleRate;
}

U32 DeviceCollection::GetSampleRate() const {
    return mSampleRate;
}

void DeviceCollection::ReportProgress(U64 sample) {
    mCallbacks->OnReportProgress(sample);
}
