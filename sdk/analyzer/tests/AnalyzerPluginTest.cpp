// The host's side of the plug-in contract, over test plug-ins built against the installed SDK: loading, settings
// walked by index, analysis on a worker thread with progress, text requests, stop, failure and simulation.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AnalyzerTestSupport.h"
#include "analyzer/Analyzer2.h"
#include "analyzer/DeviceCollection.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "support/Watchdog.h"
#include "tervan_base/platform/DynamicLibrary.h"
#include "tervan_base/Utilities.h"

namespace {

using AnalyzerTestSupport::FakeChannelData;
using AnalyzerTestSupport::RecordingCallbacks;
using MarkerType = AnalyzerResults::MarkerType;

// The channel offered in the settings and the slot filled in the device collection must use the
// same index, or the analyzer would look for its data in an empty slot.
constexpr U32 kInputIndex = 2;
const Channel kInput(0, kInputIndex, ChannelDataType::Digital);
// Has to match the bit the pulse plug-in sets on frames narrower than the minimum width.
constexpr U8 kNarrowFlag = 0x80;

// One plug-in library and the analyzers it makes; the library stays loaded while any of them lives.
class PluginLibrary {
public:
    // The library is declared as the first member, so it is loaded before the three symbols are
    // looked up in it.
    explicit PluginLibrary(const std::string& name)
        : mLibrary(std::filesystem::path(ANALYZER_TEST_PLUGIN_DIR) / Tervan::Utilities::LibraryFileName(name)),
          mGetAnalyzerName(reinterpret_cast<const char* (*)()>(mLibrary.GetSymbol("GetAnalyzerName"))),
          mCreateAnalyzer(reinterpret_cast<Analyzer* (*)()>(mLibrary.GetSymbol("CreateAnalyzer"))),
          mDestroyAnalyzer(reinterpret_cast<void (*)(Analyzer*)>(mLibrary.GetSymbol("DestroyAnalyzer"))) {
        // Checking here lets the other methods call the entry points without testing for null.
        if (mGetAnalyzerName == nullptr || mCreateAnalyzer == nullptr || mDestroyAnalyzer == nullptr) {
            throw std::runtime_error(name + " lacks a plug-in entry point");
        }
    }

    const char* Name() const { return mGetAnalyzerName(); }

    // The plug-in's own destroy function is the deleter, so an analyzer is freed by the library
    // that made it. Declare the library before the pointers, so that they are released while its
    // code is still loaded.
    std::shared_ptr<Analyzer> Create() const { return std::shared_ptr<Analyzer>(mCreateAnalyzer(), mDestroyAnalyzer); }

private:
    Tervan::DynamicLibrary mLibrary;
    const char* (*mGetAnalyzerName)();
    Analyzer* (*mCreateAnalyzer)();
    void (*mDestroyAnalyzer)(Analyzer*);
};

// The settings a user picks in the host: every interface written by its kind, as the host walks them.
struct UserChoice {
    Channel mChannel = kInput;
    // A position in the clock list, not a frequency.
    size_t mClockEntry = 0;
    // With a minimum of 2, the one-sample pulse in kPulses is the narrow one.
    int mMinimumWidth = 2;
    const char* mLabel = "P";
    bool mFail = false;
};

// Writes to the interfaces only; the settings take the values over when ApplyInterfaceValues is
// called next. The reported type decides each cast, so a plug-in interface must report the type
// that matches its class.
void WriteChoice(AnalyzerSettings& settings, const UserChoice& choice) {
    for (U32 i = 0; i < settings.GetSettingsInterfacesCount(); ++i) {
        AnalyzerSettingInterface* control = settings.GetSettingsInterface(i);
        switch (control->GetType()) {
            case AnalyzerInterfaceTypeId::Channel:
                static_cast<AnalyzerSettingInterfaceChannel*>(control)->SetChannel(choice.mChannel);
                break;
            case AnalyzerInterfaceTypeId::NumberList: {
                auto* list = static_cast<AnalyzerSettingInterfaceNumberList*>(control);
                // The list is set by number, so the entry is first turned into the number it
                // stands for: entry 1 gives 250000.
                list->SetNumber(list->GetListboxNumber(static_cast<U32>(choice.mClockEntry)));
                break;
            }
            case AnalyzerInterfaceTypeId::Integer:
                static_cast<AnalyzerSettingInterfaceInteger*>(control)->SetInteger(choice.mMinimumWidth);
                break;
            case AnalyzerInterfaceTypeId::Text:
                static_cast<AnalyzerSettingInterfaceText*>(control)->SetText(choice.mLabel);
                break;
            case AnalyzerInterfaceTypeId::Bool:
                static_cast<AnalyzerSettingInterfaceBool*>(control)->SetValue(choice.mFail);
                break;
            case AnalyzerInterfaceTypeId::Base:
                break;
        }
    }
}

// One analysis run as the host drives it: collection filled, Init, SetupResults for an Analyzer2, then
// InitialWorkerThread on a thread of its own until Stop.
class HostRun {
public:
    // Everything the worker uses is in place before its thread starts, as the last step. The
    // analyzer is held by reference and must outlive the run.
    HostRun(Analyzer& analyzer, BitState initialState, std::vector<U64> transitions, U64 lastAvailableSample)
        : mAnalyzer(analyzer), mData(initialState, std::move(transitions), lastAvailableSample), mWrapper(&mData) {
        mCollection.ClearChannelData();
        mCollection.SetChannelData(kInputIndex, &mWrapper);
        mCollection.SetSampleRate(10000000);
        mAnalyzer.Init(&mCollection, nullptr, nullptr);
        // An Analyzer2 hands its results over here, on the host's thread. A plain Analyzer has no
        // such step and does it later from its worker.
        if (auto* analyzer2 = dynamic_cast<Analyzer2*>(&mAnalyzer)) {
            analyzer2->SetupResults();
        }
        // An exception leaving a thread function would end the whole process, so it is kept for
        // the test. Read mFailure only after Stop or Join, when the worker can no longer write it.
        mWorker = std::thread([this] {
            try {
                mAnalyzer.InitialWorkerThread();
            } catch (...) {
                mFailure = std::current_exception();
            }
        });
    }
    // The worker uses the collection and the data, so it must have ended before the members are
    // destroyed. Destroying a thread that is still joinable would also end the process.
    ~HostRun() { Stop(); }

    // Stops the worker and waits for it; the analyzer is spent afterwards.
    void Stop() {
        // After Join or an earlier Stop the thread is no longer joinable, so a second call does
        // nothing.
        if (mWorker.joinable()) {
            mAnalyzer.StopWorkerThread();
            mWorker.join();
        }
    }
    // Waits for the worker to end by itself.
    void Join() { mWorker.join(); }

    // Returns the results handed over last. For a plain Analyzer call it only after the worker has
    // made progress, since before that there may be none and this throws.
    AnalyzerResults& Results() {
        const auto handedOver = mCallbacks.Results();
        if (handedOver.empty() || handedOver.back() == nullptr) {
            throw std::runtime_error("no results were handed over");
        }
        return *handedOver.back();
    }

    FakeChannelData& Data() { return mData; }

    RecordingCallbacks mCallbacks;
    std::exception_ptr mFailure;

private:
    Analyzer& mAnalyzer;
    // The collection points to the callbacks and the wrapper to the data, so each is declared
    // after what it points to and destroyed before it.
    DeviceCollection mCollection{&mCallbacks};
    FakeChannelData mData;
    AnalyzerChannelData mWrapper;
    std::thread mWorker;
};

std::vector<std::string> BubbleText(AnalyzerResults& results, U64 frameIndex, DisplayBase displayBase) {
    Channel channel = kInput;
    // Cleared first so that the list holds strings for this frame and base only.
    results.ClearResultStrings();
    results.BuildBubbleText(frameIndex, channel, displayBase);
    const char** strings = nullptr;
    U32 count = 0;
    results.GetResultStrings(&strings, &count);
    // Copied into strings of their own, so a later build cannot change what a test compares.
    return std::vector<std::string>(strings, strings + count);
}

// Table text is cleared, built and fetched through calls of its own, separate from the bubble text
// above.
std::vector<std::string> TableText(AnalyzerResults& results, U64 frameIndex, DisplayBase displayBase) {
    results.ClearTabularText();
    results.BuildFrameTableText(frameIndex, displayBase);
    const char** strings = nullptr;
    U32 count = 0;
    results.GetSearchData(&strings, &count);
    return std::vector<std::string>(strings, strings + count);
}

// Pulses of 5, 1 and 10 samples from a low line.
const std::vector<U64> kPulses = {10, 15, 30, 31, 50, 60};

TEST(AnalyzerPluginTest, EachPluginExportsItsNameAndAnalyzersOfItsBaseClass) {
    const PluginLibrary pulse("PulseAnalyzer");
    const PluginLibrary edges("EdgeAnalyzer");
    EXPECT_STREQ(pulse.Name(), "Pulse");
    EXPECT_STREQ(edges.Name(), "Edges");
    const auto pulseAnalyzer = pulse.Create();
    const auto edgeAnalyzer = edges.Create();
    // The two plug-ins cover both base classes, and with them both ways HostRun can receive
    // results.
    EXPECT_NE(dynamic_cast<Analyzer2*>(pulseAnalyzer.get()), nullptr);
    EXPECT_EQ(dynamic_cast<Analyzer2*>(edgeAnalyzer.get()), nullptr);
    EXPECT_NE(pulseAnalyzer->GetAnalyzerSettings(), nullptr);
    EXPECT_STREQ(pulseAnalyzer->GetAnalyzerName(), "Pulse");
    EXPECT_EQ(pulseAnalyzer->GetSimulationSampleRate(), 5000000u);
}

TEST(AnalyzerPluginTest, SettingsOfferOneInterfaceOfEachKind) {
    const PluginLibrary pulse("PulseAnalyzer");
    const auto analyzer = pulse.Create();
    AnalyzerSettings& settings = *analyzer->GetAnalyzerSettings();
    ASSERT_EQ(settings.GetSettingsInterfacesCount(), 5u);
    // The order matters as well as the kinds: other tests fetch interfaces by these positions and
    // cast them without looking at the type.
    const AnalyzerInterfaceTypeId kinds[] = {AnalyzerInterfaceTypeId::Channel, AnalyzerInterfaceTypeId::NumberList,
                                             AnalyzerInterfaceTypeId::Integer, AnalyzerInterfaceTypeId::Text,
                                             AnalyzerInterfaceTypeId::Bool};
    const char* titles[] = {"Input", "Clock", "Minimum width", "Label", "Fail"};
    for (U32 i = 0; i < 5; ++i) {
        EXPECT_EQ(settings.GetSettingsInterface(i)->GetType(), kinds[i]);
        EXPECT_STREQ(settings.GetSettingsInterface(i)->GetTitle(), titles[i]);
    }
    auto* channel = static_cast<AnalyzerSettingInterfaceChannel*>(settings.GetSettingsInterface(0));
    EXPECT_FALSE(channel->GetSelectionOfNoneIsAllowed());
    // A new analyzer has no input selected, which is why applying the settings without a choice
    // fails in the next test.
    EXPECT_EQ(channel->GetChannel(), Channel::Unset());
    auto* clock = static_cast<AnalyzerSettingInterfaceNumberList*>(settings.GetSettingsInterface(1));
    ASSERT_EQ(clock->GetListboxNumbersCount(), 2u);
    EXPECT_STREQ(clock->GetListboxString(1), "250 kHz");
    auto* width = static_cast<AnalyzerSettingInterfaceInteger*>(settings.GetSettingsInterface(2));
    EXPECT_EQ(width->GetMin(), 1);
    EXPECT_EQ(width->GetMax(), 1000);
    EXPECT_STREQ(static_cast<AnalyzerSettingInterfaceBool*>(settings.GetSettingsInterface(4))->GetCheckBoxText(),
                 "Fail during analysis");

    ASSERT_EQ(settings.GetExportOptionsCount(), 1u);
    // Starts at 9 so that the expected 0 can only come from the call.
    U32 id = 9;
    const char* text = nullptr;
    settings.GetExportOption(0, &id, &text);
    EXPECT_EQ(id, 0u);
    EXPECT_STREQ(text, "Pulse table");
    ASSERT_EQ(settings.GetFileExtensionCount(0), 1u);
    const char* name = nullptr;
    const char* extension = nullptr;
    settings.GetFileExtension(0, 0, &name, &extension);
    EXPECT_STREQ(extension, "txt");
}

TEST(AnalyzerPluginTest, ApplyingValuesChecksThemAndDeclaresTheChannel) {
    const PluginLibrary pulse("PulseAnalyzer");
    const auto analyzer = pulse.Create();
    AnalyzerSettings& settings = *analyzer->GetAnalyzerSettings();
    // No message exists before the first failed attempt.
    EXPECT_EQ(settings.GetSaveErrorMessage(), nullptr);

    UserChoice noChannel;
    noChannel.mChannel = Channel::Unset();
    WriteChoice(settings, noChannel);
    EXPECT_FALSE(settings.ApplyInterfaceValues());
    EXPECT_STREQ(settings.GetSaveErrorMessage(), "Please select an input channel");

    UserChoice tooNarrow;
    // The interface takes 0 although its minimum is 1; the range is enforced when the values are
    // applied.
    tooNarrow.mMinimumWidth = 0;
    WriteChoice(settings, tooNarrow);
    EXPECT_FALSE(settings.ApplyInterfaceValues());
    EXPECT_STREQ(settings.GetSaveErrorMessage(), "Minimum width must be between 1 and 1000");

    // The default choice is valid, and applying it succeeds after two refusals, so a failed
    // attempt leaves nothing that blocks the next.
    WriteChoice(settings, UserChoice());
    EXPECT_TRUE(settings.ApplyInterfaceValues());
    ASSERT_EQ(settings.GetChannelsCount(), 1u);
    const char* label = nullptr;
    bool used = false;
    EXPECT_EQ(settings.GetChannel(0, &label, &used), kInput);
    EXPECT_STREQ(label, "Input");
    EXPECT_TRUE(used);
}

TEST(AnalyzerPluginTest, SettingsSurviveSavingAndLoading) {
    const PluginLibrary pulse("PulseAnalyzer");
    const auto first = pulse.Create();
    // Clock, width and label differ from the usual choice, so a load that left fields at their
    // defaults would be noticed.
    UserChoice choice;
    choice.mClockEntry = 1;
    choice.mMinimumWidth = 7;
    choice.mLabel = "two words";
    WriteChoice(*first->GetAnalyzerSettings(), choice);
    ASSERT_TRUE(first->GetAnalyzerSettings()->ApplyInterfaceValues());
    const std::string saved = first->GetAnalyzerSettings()->SaveSettings();
    // A text archive writes the length before a string, and "serialization::archive" has 22
    // characters; 17 is the library version. Searching backwards from position 0 makes this a test
    // of the prefix.
    EXPECT_EQ(saved.rfind("22 serialization::archive 17 ", 0), 0u) << saved;

    const auto second = pulse.Create();
    AnalyzerSettings& settings = *second->GetAnalyzerSettings();
    // Loading has to update the interfaces too: they are read below without another
    // ApplyInterfaceValues.
    settings.LoadSettings(saved.c_str());
    EXPECT_EQ(static_cast<AnalyzerSettingInterfaceChannel*>(settings.GetSettingsInterface(0))->GetChannel(), kInput);
    EXPECT_EQ(static_cast<AnalyzerSettingInterfaceNumberList*>(settings.GetSettingsInterface(1))->GetNumber(),
              250000.0);
    EXPECT_EQ(static_cast<AnalyzerSettingInterfaceInteger*>(settings.GetSettingsInterface(2))->GetInteger(), 7);
    EXPECT_STREQ(static_cast<AnalyzerSettingInterfaceText*>(settings.GetSettingsInterface(3))->GetText(), "two words");
    EXPECT_FALSE(static_cast<AnalyzerSettingInterfaceBool*>(settings.GetSettingsInterface(4))->GetValue());
    // Saving again must give the same text, which also covers values that no interface check above
    // looks at.
    EXPECT_EQ(settings.SaveSettings(), saved);
}

TEST(AnalyzerPluginTest, PulseAnalysisGivesDeterministicFramesMarkersAndText) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    const PluginLibrary pulse("PulseAnalyzer");
    const auto analyzer = pulse.Create();
    WriteChoice(*analyzer->GetAnalyzerSettings(), UserChoice());
    ASSERT_TRUE(analyzer->GetAnalyzerSettings()->ApplyInterfaceValues());
    HostRun run(*analyzer, BitState::Low, kPulses, 100);
    // The results were handed over before the worker started.
    ASSERT_EQ(run.mCallbacks.Results().size(), 1u);
    // Sample 60 is the falling edge of the last pulse, so reaching it means all three pulses were
    // handled. The worker then waits for more data and has to be stopped.
    ASSERT_TRUE(run.mCallbacks.WaitForProgress(60));
    run.Stop();
    EXPECT_FALSE(run.mFailure);

    AnalyzerResults& results = run.Results();
    ASSERT_EQ(results.GetNumFrames(), 3u);
    // A frame runs from the rising edge to the sample before the falling edge, both included:
    // edges 10 and 15 give 10 to 14 and a width of 5. The one-sample pulse starts and ends at 30.
    const S64 starts[] = {10, 30, 50};
    const S64 ends[] = {14, 30, 59};
    const U64 widths[] = {5, 1, 10};
    for (U64 i = 0; i < 3; ++i) {
        const Frame frame = results.GetFrame(i);
        EXPECT_EQ(frame.mStartingSampleInclusive, starts[i]);
        EXPECT_EQ(frame.mEndingSampleInclusive, ends[i]);
        EXPECT_EQ(frame.mData1, widths[i]);
        // Only the middle pulse, 1 sample wide, is below the minimum of 2.
        EXPECT_EQ(frame.HasFlag(kNarrowFlag), i == 1);
    }
    Channel input = kInput;
    ASSERT_EQ(results.GetNumMarkers(input), 3u);
    U64 first = 0;
    U64 last = 0;
    // The range leaves out the marker of the first pulse. The last marker, checked below, sits on
    // the rising edge at 50.
    ASSERT_TRUE(results.GetMarkersInRange(input, 20, 55, &first, &last));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 2u);
    MarkerType type = MarkerType::Dot;
    U64 sample = 0;
    results.GetMarker(input, 2, &type, &sample);
    EXPECT_EQ(type, MarkerType::UpArrow);
    EXPECT_EQ(sample, 50u);
    EXPECT_TRUE(results.DoBubblesAppearOnChannel(input));
    // The last frame is the first one ending at or after the range's end, even when it begins after it.
    ASSERT_TRUE(results.GetFramesInRange(12, 35, &first, &last));
    // Frame 0 ends at 14, after the range starts at 12. Frames 0 and 1 end at 14 and 30, both
    // before 35, so frame 2 is the last although it begins at 50.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 2u);

    // The first string is the bare width, and the longer one adds the label. Hexadecimal widths
    // have four digits, and "narrow" appears only for the flagged frame.
    EXPECT_EQ(BubbleText(results, 0, DisplayBase::Decimal), (std::vector<std::string>{"5", "P 5"}));
    EXPECT_EQ(BubbleText(results, 1, DisplayBase::Hexadecimal),
              (std::vector<std::string>{"0x0001", "P 0x0001 narrow"}));
    EXPECT_EQ(TableText(results, 2, DisplayBase::Hexadecimal), std::vector<std::string>{"width 0x000A"});
    EXPECT_EQ(TableText(results, 1, DisplayBase::Decimal), (std::vector<std::string>{"width 1", "narrow"}));
    // Progress stops at the last edge handled, not at the last available sample, 100.
    EXPECT_EQ(run.mCallbacks.Progress(), 60u);
}

TEST(AnalyzerPluginTest, PlainAnalyzerHandsOverItsResultsFromTheWorker) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    const PluginLibrary edges("EdgeAnalyzer");
    const auto analyzer = edges.Create();
    WriteChoice(*analyzer->GetAnalyzerSettings(), UserChoice());
    ASSERT_TRUE(analyzer->GetAnalyzerSettings()->ApplyInterfaceValues());
    // The line starts high, so the edge at 4 leads to low and the edge at 8 back to high. Each
    // frame stores the level after its edge.
    HostRun run(*analyzer, BitState::High, {4, 8}, 20);
    ASSERT_TRUE(run.mCallbacks.WaitForProgress(8));
    run.Stop();
    EXPECT_FALSE(run.mFailure);
    // Fetched only after progress and Stop, because this plug-in hands over its results from the
    // worker thread.
    AnalyzerResults& results = run.Results();
    ASSERT_EQ(results.GetNumFrames(), 2u);
    EXPECT_EQ(results.GetFrame(0).mStartingSampleInclusive, 4);
    EXPECT_EQ(results.GetFrame(0).mData1, static_cast<U64>(BitState::Low));
    EXPECT_EQ(results.GetFrame(1).mData1, static_cast<U64>(BitState::High));
}

TEST(AnalyzerPluginTest, StopEndsAnAnalysisThatWaitsForMoreData) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    const PluginLibrary pulse("PulseAnalyzer");
    const auto analyzer = pulse.Create();
    WriteChoice(*analyzer->GetAnalyzerSettings(), UserChoice());
    ASSERT_TRUE(analyzer->GetAnalyzerSettings()->ApplyInterfaceValues());
    {
        // With 20 samples available only the edges at 10 and 15 can be seen, so the first pulse
        // completes and the worker waits. The block ends this run before the next one uses the
        // same analyzer.
        HostRun run(*analyzer, BitState::Low, kPulses, 20);
        ASSERT_TRUE(run.mCallbacks.WaitForProgress(15));
        // The capture grows while the worker waits in its loop for more transitions.
        run.Data().MakeAvailableUpTo(40);
        // Sample 40 lets the edges at 30 and 31 through, which completes the second pulse. The
        // third starts at 50 and stays out of reach, hence two frames.
        ASSERT_TRUE(run.mCallbacks.WaitForProgress(31));
        run.Stop();
        EXPECT_FALSE(run.mFailure);
        EXPECT_EQ(run.Results().GetNumFrames(), 2u);
    }
    // A stopped analyzer stays stopped: another run ends at its first check.
    HostRun again(*analyzer, BitState::Low, kPulses, 100);
    // Join does not ask the worker to stop, so returning from it shows that the earlier stop still
    // holds. Being stopped must not count as a failure either.
    again.Join();
    EXPECT_FALSE(again.mFailure);
}

TEST(AnalyzerPluginTest, FailureInTheAnalysisReachesTheHost) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120));
    const PluginLibrary pulse("PulseAnalyzer");
    const auto analyzer = pulse.Create();
    UserChoice choice;
    choice.mFail = true;
    WriteChoice(*analyzer->GetAnalyzerSettings(), choice);
    ASSERT_TRUE(analyzer->GetAnalyzerSettings()->ApplyInterfaceValues());
    HostRun run(*analyzer, BitState::Low, kPulses, 100);
    // The failure ends the worker without a stop, so waiting is enough, and mFailure may be read
    // afterwards.
    run.Join();
    // Must end the test when empty, because rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(run.mFailure);
    try {
        // An exception of another type passes the handler below and fails the test.
        std::rethrow_exception(run.mFailure);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Pulse analysis failed as configured");
    }
    // The frame finished before the failure stays readable.
    EXPECT_EQ(run.Results().GetNumFrames(), 1u);
}

// Reads one descriptor's block as the host does and checks it continues the previous one.
struct Block {
    BitState mStartState;
    U64 mStartSample;
    std::vector<U64> mTransitions;
    U64 mCurrentSample;
};

// Copies the block before clearing it, because ClearTransitions moves the block start to the
// current sample and state. Each call therefore returns only what was added since the previous
// one.
Block TakeBlock(SimulationChannelDescriptor& descriptor) {
    auto* data = static_cast<SimulationChannelDescriptorData*>(descriptor.GetData());
    Block block{data->mBlockStartBitState, data->mBlockStartSampleNumber, data->mTransitions,
                descriptor.GetCurrentSampleNumber()};
    data->ClearTransitions();
    return block;
}

TEST(AnalyzerPluginTest, SimulationBuildsAClockFromTheClockGenerator) {
    const PluginLibrary pulse("PulseAnalyzer");
    const auto analyzer = pulse.Create();
    WriteChoice(*analyzer->GetAnalyzerSettings(), UserChoice());
    ASSERT_TRUE(analyzer->GetAnalyzerSettings()->ApplyInterfaceValues());

    SimulationChannelDescriptor* descriptors = nullptr;
    // 20000 samples at 10 MHz are 10000 samples at the simulation rate of 5 MHz.
    ASSERT_EQ(analyzer->BuildSimulationChannels(20000, 10000000, &descriptors), 1u);
    ASSERT_NE(descriptors, nullptr);
    EXPECT_EQ(descriptors->GetChannel(), kInput);
    EXPECT_EQ(descriptors->GetSampleRate(), 5000000u);
    EXPECT_EQ(descriptors->GetInitialBitState(), BitState::Low);
    const Block first = TakeBlock(*descriptors);
    // The plug-in advances in whole clock steps, so it may end a little past the requested sample.
    EXPECT_GE(first.mCurrentSample, 10000u);
    EXPECT_EQ(first.mStartState, BitState::Low);
    EXPECT_EQ(first.mStartSample, 0u);
    // 10000 samples at 2.5 per half period make about 4000 edges.
    ASSERT_GE(first.mTransitions.size(), 4000u);
    // A 1 MHz clock at 5 MHz: half periods of 2.5 samples, placed on whole samples without drift.
    for (size_t i = 1; i < first.mTransitions.size(); ++i) {
        const U64 halfPeriod = first.mTransitions[i] - first.mTransitions[i - 1];
        EXPECT_TRUE(halfPeriod == 2 || halfPeriod == 3) << i;
    }
    // Checking single steps is not enough: a clock that used only steps of 2 would pass the loop.
    // The distance from first to last edge, divided by the number of steps, exposes such drift.
    const double average =
        double(first.mTransitions.back() - first.mTransitions.front()) / double(first.mTransitions.size() - 1);
    EXPECT_NEAR(average, 2.5, 0.01);

    SimulationChannelDescriptor* again = nullptr;
    // The target counts from the start of the simulation, not from the previous call: 40000
    // samples at 10 MHz are 20000 at 5 MHz in total, so this call adds about 10000.
    ASSERT_EQ(analyzer->BuildSimulationChannels(40000, 10000000, &again), 1u);
    // The same descriptor has to continue, since level and position carry over in it.
    EXPECT_EQ(again, descriptors);
    const Block second = TakeBlock(*again);
    EXPECT_EQ(second.mStartSample, first.mCurrentSample);
    // The first block started low, so an even number of toggles ends low and an odd number ends
    // high.
    EXPECT_EQ(second.mStartState, first.mTransitions.size() % 2 == 0 ? BitState::Low : BitState::High);
    ASSERT_FALSE(second.mTransitions.empty());
    // Edges already taken must not appear again in the second block.
    EXPECT_GT(second.mTransitions.front(), first.mTransitions.back());
    EXPECT_GE(second.mCurrentSample, 20000u);
}

} // namespace
