// Selecting a loaded plug-in's analyzer, the setting descriptors it publishes, and the client's values applied to it.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/state/LegacyAnalyzerStateJson.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

namespace {

using AnalyzerNodeTestSupport::AnalyzerHarness;
using AnalyzerNodeTestSupport::PluginFile;
using namespace Tervan::Graph;

// The descriptors of the well-behaved analyzer's defaults, as the state's JSON carries them.
constexpr const char* kEdgeCounterDescriptors =
    R"([{"title":"Input","tooltip":"The line whose edges are counted","disabled":false,"setting":{"type":"Channel",)"
    R"("channelRequired":true,"value":0}},{"title":"Edges per frame","tooltip":"Transitions that make one frame",)"
    R"("disabled":false,"setting":{"type":"NumberList","options":[{"dropdownText":"One","dropdownTooltip":)"
    R"("A frame per transition","value":1.0},{"dropdownText":"Two","dropdownTooltip":"A frame per pulse",)"
    R"("value":2.0},{"dropdownText":"Four","dropdownTooltip":"A frame per two pulses","value":4.0}],"value":1}},)"
    R"({"title":"Frame limit","tooltip":"Frames after which the analysis ends; 0 for no limit","disabled":false,)"
    R"("setting":{"type":"Integer","minimumValue":0,"maximumValue":1000,"value":0}},{"title":"Label","tooltip":)"
    R"("Text before each bubble","disabled":false,"setting":{"type":"Text","textType":"NormalText","value":"F"}},)"
    R"({"title":"Follow new data","tooltip":"Keep analysing data appended to the capture","disabled":false,)"
    R"("setting":{"type":"Bool","value":false,"checkboxText":"Wait for more data"}}])";

// Renders descriptors with the state's own JSON conversion, so one string comparison covers
// titles, tooltips, options, limits and values, and their order too.
std::string DescriptorsJson(const CurrentAnalyzer& analyzer) {
    // Serves only as the allocator for the array's nodes. It is declared before the array so that
    // the memory is still there when the array is destroyed.
    rapidjson::Document document;
    rapidjson::Value array(rapidjson::kArrayType);
    for (const auto& descriptor : analyzer.mSettings.mSettings) {
        array.PushBack(LegacyAnalyzerStateJson::SettingDescriptorToJson(descriptor, document.GetAllocator()),
                       document.GetAllocator());
    }
    return TestSupport::Compact(array);
}

// Gives each test a fresh node with three plug-ins loaded and nothing selected. Tests drive it
// through Select and Set, then read the result back through Current.
class AnalyzerSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::TempDirectory& directory = mDirectory;
        for (const char* name : {"EdgeCounter", "NullAnalyzer", "RejectingSettings"}) {
            std::filesystem::copy_file(PluginFile(name), directory / Tervan::Utilities::LibraryFileName(name));
        }
        // The node is handed only the directory, so the copies have to be in place first. Tests
        // then select by the name a plug-in reports, such as "Edge Counter", not by its file name
        // "EdgeCounter".
        mNode.Load(directory.Path());
    }

    // Dispatches a complete list of values matched to the settings by position. A single setting
    // can't be sent alone, because a list of the wrong length is refused as a whole.
    void Set(const std::vector<AnalyzerSettingValue>& values) {
        LegacyAnalyzerActions::SetAnalyzerSettings set;
        set.mNewSettings = values;
        mNode.Dispatch(set);
    }

    // The returned reference points into the snapshot kept in mState. Another call replaces that
    // snapshot, so fetch the analyzer again after each Set or Select instead of holding on to an
    // earlier reference. Throwing when nothing is selected fails the test before an empty optional
    // is dereferenced.
    const CurrentAnalyzer& Current() {
        mState = mNode.State();
        if (!mState->mCurrentAnalyzer) {
            throw std::logic_error("no current analyzer");
        }
        return *mState->mCurrentAnalyzer;
    }

    // Matches the values in kEdgeCounterDescriptors. A NumberListValue holds an option's index,
    // not its number: 1 picks "Two", whose number is 2.0.
    static std::vector<AnalyzerSettingValue> Defaults() {
        return {ChannelValue{0}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{false}};
    }

    // Members are destroyed in reverse order, so the directory outlasts the node that loaded
    // libraries from it.
    TestSupport::TempDirectory mDirectory;
    AnalyzerHarness mNode;
    // Owns the snapshot that references returned by Current point into.
    std::shared_ptr<const LegacyAnalyzerState> mState;
};

TEST_F(AnalyzerSelectionTest, SelectingPublishesTheAnalyzerReadyWithItsSettings) {
    mNode.Select("Edge Counter");
    const CurrentAnalyzer& analyzer = Current();
    EXPECT_EQ(analyzer.mName, "Edge Counter");
    EXPECT_EQ(analyzer.mMinimumSimulationSampleRate, 0.0);
    // No values have been sent yet, so the plug-in's defaults alone must be enough to make it
    // ready.
    EXPECT_EQ(analyzer.mState, AnalyzerStatus(Ready{}));
    EXPECT_EQ(DescriptorsJson(analyzer), kEdgeCounterDescriptors);
    EXPECT_FALSE(analyzer.mSettings.mAnalyzerSpecificDisplayRadix.has_value());
    EXPECT_TRUE(analyzer.mSettings.mExportOptions.empty());
    EXPECT_FALSE(analyzer.mSettings.mSettingsChangeFailedString.has_value());
}

TEST_F(AnalyzerSelectionTest, SelectingWhatMakesNoAnalyzerClearsTheAnalyzerAndSaysWhy) {
    mNode.Select("Edge Counter");
    // Capturing starts after the successful selection, so only output from the failing ones is
    // counted.
    TestSupport::LockedStdoutCapture output;
    // Differs from the loaded name only in case, which shows that names are matched exactly. The
    // earlier selection must not survive the failure.
    mNode.Select("edge counter");
    EXPECT_FALSE(mNode.State()->mCurrentAnalyzer.has_value());
    // The prefix stops at the bracket, leaving the rest of the line unchecked. A count of exactly
    // one catches a repeated message as well as a missing one.
    EXPECT_EQ(output.LinesStartingWith("SelectAnalyzer: no loaded analyzer plug-in is named \"edge counter\" [").size(),
              1u);
    // This name is found, so the failure comes one step later, when the plug-in is asked for an
    // analyzer.
    mNode.Select("Null Analyzer");
    EXPECT_FALSE(mNode.State()->mCurrentAnalyzer.has_value());
    EXPECT_EQ(
        output
            .LinesStartingWith("Analyzer plug-in \"Null Analyzer\"" + std::string(AnalyzerNodeTestSupport::kPlace) +
                               " made no analyzer: its CreateAnalyzer returned null [")
            .size(),
        1u);
    // With no analyzer in the state (nor in the node), settings change nothing.
    Set(Defaults());
    // Reads the state directly because Current would throw here.
    EXPECT_FALSE(mNode.State()->mCurrentAnalyzer.has_value());
}

TEST_F(AnalyzerSelectionTest, SettingsAreAppliedAndTheStateRefreshed) {
    mNode.Select("Edge Counter");
    // Every value differs from its default, so one that was dropped would show up below.
    Set({ChannelValue{3}, NumberListValue{2}, IntegerValue{12}, TextValue{"Byte"}, BoolValue{true}});
    const CurrentAnalyzer& analyzer = Current();
    EXPECT_EQ(analyzer.mState, AnalyzerStatus(Ready{}));
    EXPECT_FALSE(analyzer.mSettings.mSettingsChangeFailedString.has_value());
    const auto& settings = analyzer.mSettings.mSettings;
    EXPECT_EQ(std::get<ChannelSetting>(settings[0].mSetting).mValue, 3u);
    // Still an index: 2 is the option "Four", whose number is 4.0.
    EXPECT_EQ(std::get<NumberListSetting>(settings[1].mSetting).mValue, 2u);
    EXPECT_EQ(std::get<IntegerSetting>(settings[2].mSetting).mValue, 12);
    EXPECT_EQ(std::get<TextSetting>(settings[3].mSetting).mValue, "Byte");
    EXPECT_TRUE(std::get<BoolSetting>(settings[4].mSetting).mValue);
}

// Refusals arise at three stages: the count of values, the writing of each value into its setting,
// and the plug-in's own judgement of the complete set. The first two name the problem in the
// node's words, the last in the plug-in's.
TEST_F(AnalyzerSelectionTest, RefusedSettingsReportWhyAndMakeTheAnalyzerNotReady) {
    struct Case {
        const char* what;
        std::vector<AnalyzerSettingValue> values;
        std::string reason;
    };
    // Indices 0 to 2 exist in the options list, so 3 is the first one beyond it. Text "7" is not
    // converted for the integer setting. 5000 exceeds the maximum of 1000 yet is still written,
    // which is why its message comes from the plug-in and not from the setting step.
    std::vector<Case> cases{
        {"too few values", {ChannelValue{0}, NumberListValue{0}}, "Incorrect number of settings"},
        {"an option index beyond the list",
         {ChannelValue{5}, NumberListValue{3}, IntegerValue{0}, TextValue{""}, BoolValue{false}},
         "Failed to set setting: Edges per frame"},
        {"a value of another kind",
         {ChannelValue{0}, NumberListValue{0}, TextValue{"7"}, TextValue{""}, BoolValue{false}},
         "Failed to set setting: Frame limit"},
        {"an integer beyond the interface's limits (judged by the plug-in)",
         {ChannelValue{0}, NumberListValue{0}, IntegerValue{5000}, TextValue{""}, BoolValue{false}},
         "Frame limit must lie between 0 and 1000"},
        {"no channel",
         {ChannelValue{}, NumberListValue{0}, IntegerValue{0}, TextValue{""}, BoolValue{false}},
         "Please select an input channel"},
    };
    for (const auto& test : cases) {
        // Selecting anew restores the defaults, so no case inherits values or a failure from the
        // one before.
        mNode.Select("Edge Counter");
        Set(test.values);
        const CurrentAnalyzer& analyzer = Current();
        EXPECT_EQ(analyzer.mState, AnalyzerStatus(NotReady{})) << test.what;
        // An empty optional never equals a string, so a missing reason fails here too.
        EXPECT_EQ(analyzer.mSettings.mSettingsChangeFailedString, test.reason) << test.what;
    }
    // The values before the failing one stay applied and are described again.
    mNode.Select("Edge Counter");
    // Channel 5 is written first, then index 3 is refused at the second setting. The state must
    // show 5 and not the default 0, since nothing is rolled back.
    Set({ChannelValue{5}, NumberListValue{3}, IntegerValue{0}, TextValue{""}, BoolValue{false}});
    EXPECT_EQ(std::get<ChannelSetting>(Current().mSettings.mSettings[0].mSetting).mValue, 5u);
    // A channel set to none is described without a value.
    Set({ChannelValue{}, NumberListValue{0}, IntegerValue{0}, TextValue{""}, BoolValue{false}});
    // The plug-in refuses a missing channel, but the setting itself has already been cleared.
    EXPECT_FALSE(std::get<ChannelSetting>(Current().mSettings.mSettings[0].mSetting).mValue.has_value());
    // Good values make it ready again, from a fresh status.
    Set(Defaults());
    // There is no new selection since the refusals above, so a good Set alone must lift NotReady
    // and remove the old reason.
    EXPECT_EQ(Current().mState, AnalyzerStatus(Ready{}));
    EXPECT_FALSE(Current().mSettings.mSettingsChangeFailedString.has_value());
}

TEST_F(AnalyzerSelectionTest, APluginThatRefusesWithoutAReasonGetsOneAllTheSame) {
    mNode.Select("Rejecting Settings");
    Set({BoolValue{false}});
    // A refusal with no text from the plug-in is given a stock sentence, so the client always has
    // a reason to show. The next case has its own text, which is passed on unchanged.
    EXPECT_EQ(Current().mSettings.mSettingsChangeFailedString, "The analyzer refused these settings");
    Set({BoolValue{true}});
    EXPECT_EQ(Current().mSettings.mSettingsChangeFailedString, "Rejected as configured");
}

TEST_F(AnalyzerSelectionTest, SelectingAgainStartsFromThePluginsDefaults) {
    mNode.Select("Edge Counter");
    // Moves every setting away from its default. Had the second selection reused the old analyzer,
    // the channel would still read 3 in the comparison.
    Set({ChannelValue{3}, NumberListValue{2}, IntegerValue{12}, TextValue{"Byte"}, BoolValue{true}});
    mNode.Select("Edge Counter");
    EXPECT_EQ(DescriptorsJson(Current()), kEdgeCounterDescriptors);
}

TEST_F(AnalyzerSelectionTest, ReloadingKeepsTheCurrentAnalyzerAndItsLibraryUsable) {
    mNode.Select("Edge Counter");
    // Takes a copy, so the later comparison doesn't depend on the snapshot it came from.
    const auto selected = mNode.State()->mCurrentAnalyzer;
    TestSupport::TempDirectory empty;
    // Loading an empty directory empties the plug-in list, but the selected analyzer's code still
    // lives in its library. That library has to stay loaded, or the calls below would run into
    // unmapped code.
    mNode.Load(empty.Path());
    EXPECT_TRUE(mNode.PluginNames().empty());
    EXPECT_EQ(mNode.State()->mCurrentAnalyzer, selected);
    // The analyzer still works; it goes, and its library after it, with the node.
    Set({ChannelValue{1}, NumberListValue{0}, IntegerValue{0}, TextValue{"G"}, BoolValue{false}});
    EXPECT_EQ(Current().mState, AnalyzerStatus(Ready{}));
    EXPECT_NO_THROW(mNode.Dispatch(LegacyAnalyzerActions::StartAnalysis()));
    EXPECT_NO_THROW(mNode.Dispatch(LegacyAnalyzerActions::StopAnalysis()));
}

// Entry points that throw something other than a standard exception fail only their own step.
TEST(AnalyzerSelectionContainmentTest, ACreateAnalyzerThatThrowsAnythingIsAFailedSelection) {
    TestSupport::TempDirectory directory;
    std::filesystem::copy_file(PluginFile("EdgeCounter"), directory / "libEdgeCounter.so");
    std::filesystem::copy_file(PluginFile("ThrowingCreate"), directory / "libThrowingCreate.so");
    AnalyzerHarness node;
    node.Load(directory.Path());
    // Gives the failing selection something to clear.
    node.Select("Edge Counter");
    TestSupport::LockedStdoutCapture output;
    node.Select("Throwing Entry Point");
    EXPECT_FALSE(node.State()->mCurrentAnalyzer.has_value());
    EXPECT_EQ(output
                  .LinesStartingWith("Analyzer plug-in \"Throwing Entry Point\"" +
                                     std::string(AnalyzerNodeTestSupport::kPlace) +
                                     " failed to create an analyzer with an unknown error")
                  .size(),
              1u);
    // The failed attempt must leave the node able to create analyzers again.
    node.Select("Edge Counter");
    EXPECT_NO_THROW(node.Ready());
}

TEST(AnalyzerSelectionContainmentTest, ADestroyAnalyzerThatThrowsAnythingIsLoggedAndGetsNoFurther) {
    TestSupport::TempDirectory directory;
    std::filesystem::copy_file(PluginFile("EdgeCounter"), directory / "libEdgeCounter.so");
    std::filesystem::copy_file(PluginFile("ThrowingDestroy"), directory / "libThrowingDestroy.so");
    // Declared outside the block because the second message is written while the node is being
    // destroyed.
    TestSupport::LockedStdoutCapture output;
    {
        AnalyzerHarness node;
        node.Load(directory.Path());
        // Replaced by another analyzer, then destroyed with the node.
        node.Select("Throwing Entry Point");
        // Replacing the analyzer triggers the first failing destroy. The new one must be installed
        // regardless.
        node.Select("Edge Counter");
        EXPECT_EQ(node.State()->mCurrentAnalyzer->mName, "Edge Counter");
        node.Select("Throwing Entry Point");
    }
    // One message comes from the replacement and one from the node's destruction at the end of the
    // block.
    EXPECT_EQ(output
                  .LinesStartingWith("Analyzer plug-in \"Throwing Entry Point\"" +
                                     std::string(AnalyzerNodeTestSupport::kPlace) +
                                     " failed to destroy its analyzer with an unknown error")
                  .size(),
              2u);
}

} // namespace
