// The smallest plug-in: an analyzer that finds nothing, written as a C++17 plug-in author writes it.
#include "analyzer/Analyzer.h"
#include "analyzer/DeviceCollection.h"
#include "analyzer/channels/Channel.h"

namespace {

// The comparisons a plug-in writes; C++17 derives neither != nor the reversed == from operator==.
constexpr Channel kInput(0, 0, ChannelDataType::Digital);
static_assert(kInput == Channel(0, 0, ChannelDataType::Digital) && kInput != Channel::Unset(), "channel comparisons");
static_assert(jss::object_ptr<Channel>() == nullptr && nullptr == jss::object_ptr<Channel>() &&
                  !(jss::object_ptr<Channel>() != nullptr) && !(nullptr != jss::object_ptr<Channel>()),
              "observer pointer comparisons");

class MinimalAnalyzer : public Analyzer {
public:
    void RunAnalysis() override {}
    U32 BuildSimulationChannels(U64, U32, SimulationChannelDescriptor** channels) override {
        *channels = nullptr;
        return 0;
    }
    U32 GetMinimumSampleRateHz() override { return 1; }
    const char* GetAnalyzerName() const override { return "Minimal"; }
    bool NeedsRerun() override { return false; }
};

} // namespace

const char* GetAnalyzerName() {
    return "Minimal";
}

Analyzer* CreateAnalyzer() {
    return new MinimalAnalyzer();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
