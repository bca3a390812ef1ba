// JSON forms of the analyzer host node's records, state and actions: golden texts where member order matters, round
// trips, and the readers' refusals.
#include "analyzer_node/actions/LegacyAnalyzerActions.h"
#include "analyzer_node/records/ListRequestData.h"
#include "analyzer_node/records/ListResultData.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "analyzer_node/records/RenderResultData.h"
#include "analyzer_node/state/LegacyAnalyzerState.h"
#include "graph/engine/PortDescription.h"
#include "graph/state/NodeExecutionState.h"
#include "support/JsonTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace Tervan::Graph;
using namespace Tervan::Graph::LegacyAnalyzer;
using Tervan::GraphTime;
using Tervan::TimeRange;
using TestSupport::Compact;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;

// Turns a record into compact JSON text. The value ToValue returns is built with the allocator of
// the local `document`, so Compact has to make the string while that document still exists. Only
// the finished std::string leaves the function.
template <typename T>
std::string Write(const T& object) {
    rapidjson::Document document;
    return Compact(object.ToValue(document.GetAllocator()));
}

// Fills a default-constructed T from the text, so a member the reader does not touch keeps its
// default. The tests of ignored members rest on this, for example when mName is still "unnamed"
// after a read. The parsed JSON is a temporary that is gone by the time the object is returned.
template <typename T>
T Read(const std::string& text) {
    T object;
    object.FromValue(Parse(text));
    return object;
}

// The message a reader of T throws for `text`.
template <typename T>
std::string ReadError(const std::string& text) {
    // The object read is thrown away, since only the error counts. Errors outside
    // std::runtime_error, such as those of std::stoull, are caught by hand in the tests that
    // expect them.
    return RuntimeErrorMessage([&text] { Read<T>(text); });
}

// ---- Render request

constexpr const char* kRequestType = R"("type":"Tervan::Graph::LegacyAnalyzer::RenderRequestData")";

// Builds a valid request and, when asked, swaps the first occurrence of `replaced` for `by`.
// RequestText("[1,3]", "5") thus ends in "channels":5. The fragment must occur in the text exactly
// as spelled here: otherwise find gives npos and std::string::replace throws std::out_of_range
// before any reader runs.
std::string RequestText(const std::string& replaced = "", const std::string& by = "") {
    std::string text = std::string("{") + kRequestType +
                       R"(,"id":7,"widthPx":800,"leftEdgeTime":{"unixTimeMilliseconds":12.0,)"
                       R"("fractionalMilliseconds":0.5},"secondsPerPx":0.25,"minimumBubbleWidth":5,)"
                       R"("minimumBubbleGap":-2,"maximumMarkerResults":10,"displayRadix":"Hexadecimal",)"
                       R"("channels":[1,3]})";
    if (!replaced.empty()) {
        text.replace(text.find(replaced), replaced.size(), by);
    }
    return text;
}

TEST(RenderRequestDataTest, DefaultsAndFootprint) {
    RenderRequestData request;
    EXPECT_EQ(request.mMinimumBubbleWidth, 3);
    EXPECT_EQ(request.mMinimumBubbleGap, 3);
    EXPECT_EQ(request.mMaximumMarkerResults, 300u);
    EXPECT_EQ(request.mDisplayRadix, DisplayRadix::Binary);
    EXPECT_EQ(request.GetMemoryBytes(), 112u);
    // A hundred channels need 400 bytes of elements, yet the figure stays at 112: the footprint of
    // a request does not grow with its channel list.
    request.mChannels.assign(100, 1);
    EXPECT_EQ(request.GetMemoryBytes(), 112u);
    EXPECT_EQ(RenderRequestData::TypeId().GetName(), "Tervan::Graph::LegacyAnalyzer::RenderRequestData");
}

TEST(RenderRequestDataTest, ReadsAndWritesEveryMemberInOrder) {
    // The time's fraction, 0.5, and the 0.25 seconds per pixel are exact in binary floating point,
    // so plain equality works without a tolerance.
    const auto request = Read<RenderRequestData>(RequestText());
    EXPECT_EQ(request.mId, 7u);
    EXPECT_EQ(request.mWidthPx, 800u);
    EXPECT_EQ(request.mLeftEdgeTime.ToParts(), (GraphTime::Parts{12, 0.5}));
    EXPECT_EQ(request.mSecondsPerPx, 0.25);
    EXPECT_EQ(request.mMinimumBubbleWidth, 5);
    EXPECT_EQ(request.mMinimumBubbleGap, -2);
    EXPECT_EQ(request.mMaximumMarkerResults, 10u);
    EXPECT_EQ(request.mDisplayRadix, DisplayRadix::Hexadecimal);
    EXPECT_EQ(request.mChannels, (std::vector<uint32_t>{1, 3}));
    // Comparing texts rather than records makes the member order count. The expected text is
    // parsed and written again, so both sides have the same spacing and number format.
    EXPECT_EQ(Write(request), Compact(Parse(RequestText())));
}

// Each case changes one fragment of the valid request, so the message can come from that fragment
// alone. The messages are compared whole, and rewording one in a reader breaks these cases.
TEST(RenderRequestDataTest, RefusesMalformedMembers) {
    struct Case {
        std::string replaced;
        std::string by;
        std::string message;
    };
    // Radix names must match in full and in case, so both "Hex" and "hexadecimal" fail. A member
    // left out is reported in the words used for a wrong type, except the time object, whose
    // absence gives "json schema invalid". 4294967296 is 2^32, one more than a uint32_t holds.
    // Fragments that remove a member take its trailing comma along, so that the text remains valid
    // JSON.
    const std::vector<Case> cases{
        {R"("Hexadecimal")", R"("Hex")", "No such value"},
        {R"("Hexadecimal")", R"("hexadecimal")", "No such value"},
        {R"("displayRadix":"Hexadecimal",)", "", "json value is not a string"},
        {"[1,3]", "5", "json value is not an array"},
        {"[1,3]", "[-1]", "json value is not a uint32_t"},
        {R"("minimumBubbleWidth":5,)", "", "json value is not an int"},
        {R"("id":7)", R"("id":-7)", "json value is not an uint64_t"},
        {R"("secondsPerPx":0.25)", R"("secondsPerPx":"fast")", "json value is not a double"},
        {R"("maximumMarkerResults":10)", R"("maximumMarkerResults":4294967296)", "json value is not a uint32_t"},
        {R"("leftEdgeTime":{"unixTimeMilliseconds":12.0,"fractionalMilliseconds":0.5},)", "", "json schema invalid"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ReadError<RenderRequestData>(RequestText(test.replaced, test.by)), test.message) << test.by;
    }
    // An empty channel list is valid input, unlike a missing or non-array one.
    EXPECT_TRUE(Read<RenderRequestData>(RequestText("[1,3]", "[]")).mChannels.empty());
}

TEST(RenderRequestDataTest, ConverterRefusesOtherObjects) {
    Tervan::ToFromJsonConverter<RenderRequestData> converter;
    const Tervan::ConverterRegistry registry;
    // Passing a record of another type compiles, so the mismatch shows only at run time, as
    // std::bad_cast.
    EXPECT_THROW(converter.ToJson(RenderResultData(), registry), std::bad_cast);
}

// ---- Render result

RenderResultData SampleResult() {
    RenderResultData result;
    result.mId = 12;
    // Channel 10 is filled before 9, and among the markers before 2, so insertion order cannot
    // produce the expected text. Sorting the names as strings would fail too, since "10" comes
    // before "9" and "2".
    result.mProtocolBubbles[10] = {SingleBubble{4, {-3, 9}, {"F 4", "4"}}, MultiBubble{{5, 9}, {12, 40}}};
    // The channel exists but has no bubbles. It must still be written, as "9":[], and come back as
    // an entry with an empty list.
    result.mProtocolBubbles[9] = {};
    result.mMarkers[10] = std::vector<Marker>{{3, MarkerType::UpArrow}, {-1, MarkerType::Zero}};
    // The markers of a channel are either a list or this stand-alone value. In JSON the first is
    // an array and the second an object holding just its type.
    result.mMarkers[2] = MaximumMarkerResultsExceeded{};
    return result;
}

// Serves both as the expected output and as the input of the read back. Channels are object
// members named by their number, and the members follow the writer's order, so moving a member in
// the writer means changing this text.
constexpr const char* kSampleResultText =
    R"({"id":12,"type":"Tervan::Graph::LegacyAnalyzer::RenderResultData","result":{"protocolBubbles":{"9":[],)"
    R"("10":[{"type":"SingleBubble","frameId":4,"interval":{"begin":-3,"end":9},"displayText":["F 4","4"]},)"
    R"({"type":"MultiBubble","frameIdInterval":{"begin":5,"end":9},"interval":{"begin":12,"end":40}}]},)"
    R"("markers":{"2":{"type":"MaximumMarkerResultsExceeded"},"10":[{"x":3,"markerType":"UpArrow"},)"
    R"({"x":-1,"markerType":"Zero"}]}}})";

TEST(RenderResultDataTest, WritesChannelsInNumericOrderAndReadsBack) {
    EXPECT_EQ(Write(SampleResult()), kSampleResultText);
    const auto read = Read<RenderResultData>(kSampleResultText);
    EXPECT_EQ(read.mId, 12u);
    EXPECT_EQ(read.mProtocolBubbles, SampleResult().mProtocolBubbles);
    EXPECT_EQ(read.mMarkers, SampleResult().mMarkers);
    EXPECT_EQ(Write(RenderResultData()), R"({"id":0,"type":"Tervan::Graph::LegacyAnalyzer::RenderResultData",)"
                                         R"("result":{"protocolBubbles":{},"markers":{}}})");
}

// The first channel brings the figure from 128 to 229, bubble texts included. The marker channel
// then adds 16 bytes although it holds 50 markers, which could not fit in 16 bytes: the channel is
// counted, its markers are not.
TEST(RenderResultDataTest, FootprintCountsChannelsAndSingleBubbleTexts) {
    RenderResultData result;
    EXPECT_EQ(result.GetMemoryBytes(), 128u);
    result.mProtocolBubbles[0] = {SingleBubble{0, {}, {"ab", "c"}}, MultiBubble{}};
    EXPECT_EQ(result.GetMemoryBytes(), 229u);
    result.mMarkers[1] = std::vector<Marker>(50);
    EXPECT_EQ(result.GetMemoryBytes(), 245u);
}

TEST(RenderResultDataTest, ReadsChannelNamesAndMarkerFormsAsTheWireHasThem) {
    // Wraps marker members in an otherwise empty result. The text has no "type" member and is
    // still read, so this reader, unlike those of the state and the actions, does not insist on
    // one.
    const auto markers = [](const std::string& members) {
        return std::string(R"({"id":1,"result":{"protocolBubbles":{},"markers":{)") + members + "}}}";
    };
    // Channel names are read as std::stoull reads them: digits up to the first other character,
    // leading zeros allowed. "7abc" becomes channel 7, and "3" and "03" both become channel 3, so
    // three names give two channels.
    auto read = Read<RenderResultData>(markers(R"("7abc":[],"3":[{"x":1,"markerType":"Dot"}],)"
                                               R"("03":{"type":"MaximumMarkerResultsExceeded"})"));
    ASSERT_EQ(read.mMarkers.size(), 2u);
    EXPECT_EQ(read.mMarkers.at(7), ChannelMarkers(std::vector<Marker>{}));
    // Two names of channel 3: the later wins.
    EXPECT_EQ(read.mMarkers.at(3), ChannelMarkers(MaximumMarkerResultsExceeded{}));

    read = Read<RenderResultData>(markers(R"("1":[{"x":1,"markerType":"Dot"},{"x":2,"markerType":"ErrorX"}])"));
    EXPECT_EQ(read.mMarkers.at(1), ChannelMarkers(std::vector<Marker>{{1, MarkerType::Dot}, {2, MarkerType::ErrorX}}));

    // An object of an unknown type is refused for not being an array, while a bare number is
    // refused for lacking a string. An unknown marker name gets the same message as an unknown
    // radix.
    EXPECT_EQ(ReadError<RenderResultData>(markers(R"("1":{"type":"Many"})")), "json value is not an array");
    EXPECT_EQ(ReadError<RenderResultData>(markers(R"("1":5)")), "json value is not a string");
    EXPECT_EQ(ReadError<RenderResultData>(markers(R"("1":[{"x":1,"markerType":"Dash"}])")), "No such value");
    // std::stoull throws std::invalid_argument when a name has no leading digits. That is a
    // std::logic_error, not a std::runtime_error, hence the try block; ADD_FAILURE reports the
    // case where nothing is thrown. The expected what() is the bare function name, as libstdc++
    // gives it, so another standard library may word it differently.
    try {
        Read<RenderResultData>(markers(R"("x1":[])"));
        ADD_FAILURE() << "a channel name without a number was read";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "stoull");
    }
    // The name is about 10^20, above the largest 64-bit value of about 1.8 * 10^19, so std::stoull
    // reports a range error instead of wrapping round.
    try {
        Read<RenderResultData>(markers(R"("99999999999999999999":[])"));
        ADD_FAILURE() << "a channel beyond 64 bits was read";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "stoull");
    }
}

TEST(RenderResultDataTest, RefusesUnknownBubblesAndIdsBeyondSignedRange) {
    EXPECT_EQ(ReadError<RenderResultData>(
                  R"({"id":1,"result":{"protocolBubbles":{"0":[{"type":"TripleBubble"}]},"markers":{}}})"),
              "unknown type");
    EXPECT_EQ(ReadError<RenderResultData>(R"({"id":1})"), "json schema invalid");
    // The markers must be an object keyed by channel. An array in their place gets the same
    // message as a result left out altogether.
    EXPECT_EQ(ReadError<RenderResultData>(R"({"id":1,"result":{"protocolBubbles":{},"markers":[]}})"),
              "json schema invalid");
    // Ids are written signed and read unsigned: one beyond 2^63 does not come back.
    RenderResultData result;
    // As a signed number this id is -9223372036854775808, so the text holds a negative id that the
    // unsigned reader refuses. The largest id that survives the trip is 2^63 - 1.
    result.mId = uint64_t{1} << 63;
    EXPECT_EQ(ReadError<RenderResultData>(Write(result)), "json value is not an uint64_t");
}

TEST(ListRecordsTest, FootprintsAndTypeIds) {
    ListRequestData request;
    EXPECT_EQ(request.GetMemoryBytes(), 152u);
    // The path has 13 characters and the figure rises from 152 to 165: the path counts by its
    // length.
    request.mPath = "/tmp/list.txt";
    EXPECT_EQ(request.GetMemoryBytes(), 165u);
    EXPECT_EQ(ListResultData().GetMemoryBytes(), 40u);
    EXPECT_EQ(ListRequestData::TypeId().GetName(), "Tervan::Graph::LegacyAnalyzer::ListRequestData");
    EXPECT_EQ(ListResultData::TypeId().GetName(), "Tervan::Graph::LegacyAnalyzer::ListResultData");
}

// ---- State

constexpr const char* kEmptyStateText =
    R"({"type":"Tervan::Graph::LegacyAnalyzerState","availableAnalyzerPlugins":[],"currentAnalyzer":null})";

// Builds a ready analyzer with one setting of each of the five kinds. Tests compare against a
// fresh call, so they can change their own copy freely. Any change here must also be made in
// kFullStateText, which spells out the same state.
LegacyAnalyzerState FullState() {
    LegacyAnalyzerState state;
    state.mAvailableAnalyzerPlugins = {{"Edge Counter"}, {"Pulse"}};
    CurrentAnalyzer analyzer;
    analyzer.mName = "Pulse";
    analyzer.mMinimumSimulationSampleRate = 1.5;
    Ready ready;
    ready.mIsAnalyzing = true;
    ready.mIsExporting = true;
    ready.mProcessedInterval = TimeRange{GraphTime::FromParts({1, 0.25}), GraphTime::FromParts({9, 0.0})};
    ready.mExportProgressPercentage = 42.5;
    ready.mChannelsWithBubbles = {0, 3};
    ready.mChannelsWithMarkers = {-1};
    analyzer.mState = ready;
    analyzer.mSettings.mAnalyzerSpecificDisplayRadix = DisplayRadix::AsciiHex;
    analyzer.mSettings.mExportOptions = {{"Table", {{"txt", "Text"}, {"csv", "Values"}}}};
    analyzer.mSettings.mSettings = {
        {"Input", "The line", false, ChannelSetting{false, 3}},
        {"Clock", "Rate", true, NumberListSetting{{{"1 MHz", "fast", 1e6}, {"1 kHz", "", 1e3}}, 1}},
        {"Width", "", false, IntegerSetting{-5, 5, -2}},
        {"File", "Where", false, TextSetting{TextSettingType::FolderPath, "/tmp"}},
        {"Fail", "", false, BoolSetting{true, "Fail now"}},
    };
    analyzer.mSettings.mSerializedSettingsString = "";
    analyzer.mSettings.mSettingsChangeFailedString = "No";
    state.mCurrentAnalyzer = analyzer;
    return state;
}

// The expected form of FullState, and also the text the refusal tests cut up. Those look for
// fragments by exact spelling and change the first occurrence, so a new member that repeats a
// fragment earlier in the text would shift what they test. Doubles keep a decimal part even when
// whole, as in 1000000.0, and integers have none.
constexpr const char* kFullStateText =
    R"({"type":"Tervan::Graph::LegacyAnalyzerState","availableAnalyzerPlugins":[{"name":"Edge Counter"},)"
    R"({"name":"Pulse"}],"currentAnalyzer":{"name":"Pulse","minimumSimulationSampleRate":1.5,"state":)"
    R"({"type":"Ready","isAnalyzing":true,"isSimulating":false,"isExporting":true,"processedInterval":)"
    R"({"begin":{"unixTimeMilliseconds":1.0,"fractionalMilliseconds":0.25},"end":{"unixTimeMilliseconds":9.0,)"
    R"("fractionalMilliseconds":0.0}},"exportProgressPercentage":42.5,"channelsWithBubbles":[0,3],)"
    R"("channelsWithMarkers":[-1]},"settings":{"analyzerSpecificDisplayRadix":"AsciiHex","exportOptions":)"
    R"([{"dropdownText":"Table","fileExtensions":[{"extension":"txt","description":"Text"},)"
    R"({"extension":"csv","description":"Values"}]}],"settings":[{"title":"Input","tooltip":"The line",)"
    R"("disabled":false,"setting":{"type":"Channel","channelRequired":false,"value":3}},{"title":"Clock",)"
    R"("tooltip":"Rate","disabled":true,"setting":{"type":"NumberList","options":[{"dropdownText":"1 MHz",)"
    R"("dropdownTooltip":"fast","value":1000000.0},{"dropdownText":"1 kHz","dropdownTooltip":"","value":1000.0}],)"
    R"("value":1}},{"title":"Width","tooltip":"","disabled":false,"setting":{"type":"Integer","minimumValue":-5,)"
    R"("maximumValue":5,"value":-2}},{"title":"File","tooltip":"Where","disabled":false,"setting":{"type":"Text",)"
    R"("textType":"FolderPath","value":"/tmp"}},{"title":"Fail","tooltip":"","disabled":false,"setting":)"
    R"({"type":"Bool","value":true,"checkboxText":"Fail now"}}],"serializedSettingsString":"",)"
    R"("settingsChangeFailedString":"No"}}})";

TEST(LegacyAnalyzerStateTest, EmptyRecordWritesNullAnalyzerAndReadsBack) {
    EXPECT_EQ(Write(LegacyAnalyzerState()), kEmptyStateText);
    const auto read = Read<LegacyAnalyzerState>(kEmptyStateText);
    EXPECT_TRUE(read.mAvailableAnalyzerPlugins.empty());
    EXPECT_FALSE(read.mCurrentAnalyzer.has_value());
    EXPECT_EQ(LegacyAnalyzerState::TypeId().GetName(), "Tervan::Graph::LegacyAnalyzerState");
}

TEST(LegacyAnalyzerStateTest, FullRecordWritesEveryMemberInOrderAndReadsBack) {
    // The write is checked as text, which covers the order; the read back is checked by comparing
    // records, which covers the values.
    EXPECT_EQ(Write(FullState()), kFullStateText);
    const auto read = Read<LegacyAnalyzerState>(kFullStateText);
    EXPECT_EQ(read.mAvailableAnalyzerPlugins, FullState().mAvailableAnalyzerPlugins);
    EXPECT_EQ(read.mCurrentAnalyzer, FullState().mCurrentAnalyzer);
    // The node state base neither travels nor is read.
    EXPECT_EQ(read.mName, "unnamed");
}

// A record with no analyzer, one with an analyzer not ready, and one ready and analyzing: whatever the node state base
// holds (a name, a memory figure, ports), the form has the record's own three members, in order, and none of the base's
// is read back.
TEST(LegacyAnalyzerStateTest, TheFormHoldsItsOwnMembersOnlyWhateverTheNodeStateBaseHolds) {
    LegacyAnalyzerState notReady;
    notReady.mAvailableAnalyzerPlugins = {{"Pulse"}};
    notReady.mCurrentAnalyzer = CurrentAnalyzer{};
    notReady.mCurrentAnalyzer->mName = "Pulse";
    struct Case {
        const char* description;
        LegacyAnalyzerState state;
    };
    const std::vector<Case> cases{
        {"no analyzer", LegacyAnalyzerState()},
        {"an analyzer not ready", notReady},
        {"an analyzer ready and analyzing", FullState()},
    };
    const std::vector<std::string> ownMembers{"type", "availableAnalyzerPlugins", "currentAnalyzer"};
    for (const auto& c : cases) {
        // The base members are set on a copy, so c.state stays as it was for the second half of
        // the loop.
        LegacyAnalyzerState state = c.state;
        state.mName = "decoder";
        state.mMemoryBytes = 123456789012;
        state.mExecutionState = NodeExecutionState::Executing;
        state.mOutputPorts["frames"] = PortDescription{1, {"Tervan::Graph::JsonData"}, {0}};
        const auto document = Parse(Write(state));
        // Names are gathered in document order and compared as a list, so an extra, missing or
        // moved member fails alike.
        std::vector<std::string> members;
        for (const auto& member : document.GetObject()) {
            members.emplace_back(member.name.GetString());
        }
        EXPECT_EQ(members, ownMembers) << c.description;

        // Base members in the text are not read.
        std::string text = Write(c.state);
        // The last character of the text is the brace closing the outer object. Inserting just
        // before it adds the base members at the top level, next to the record's own.
        text.insert(text.size() - 1, R"(,"name":"decoder","memoryBytes":5,"executionState":"Executing")");
        const auto read = Read<LegacyAnalyzerState>(text);
        EXPECT_EQ(read.mName, "unnamed") << c.description;
        EXPECT_EQ(read.mMemoryBytes, 0u) << c.description;
        // Compared with a fresh NodeState, so the test need not know which execution state is the
        // default.
        EXPECT_EQ(read.mExecutionState, NodeState().mExecutionState) << c.description;
        EXPECT_EQ(read.mCurrentAnalyzer, c.state.mCurrentAnalyzer) << c.description;
    }
}

// Clone returns a pointer to a base type, hence the cast. The name differs from the default to
// show that the base part is copied as well.
TEST(LegacyAnalyzerStateTest, CloneIsDeepAndKeepsTheNodeStateBase) {
    LegacyAnalyzerState state = FullState();
    state.mName = "analyzer";
    const auto clone = std::dynamic_pointer_cast<LegacyAnalyzerState>(state.Clone());
    ASSERT_NE(clone, nullptr);
    // Clearing the original's settings after cloning would empty the clone too if the two shared
    // them. The clone is then compared with a newly built state, not with the changed original.
    state.mCurrentAnalyzer->mSettings.mSettings.clear();
    EXPECT_EQ(clone->mName, "analyzer");
    EXPECT_EQ(clone->mCurrentAnalyzer, FullState().mCurrentAnalyzer);
}

// An optional member has two readings of emptiness: absent or null gives no value, while an empty
// object gives a value holding the type's default. Here "currentAnalyzer":{} therefore yields a
// default analyzer, not none.
TEST(LegacyAnalyzerStateTest, OptionalsReadAbsentAndNullAsEmptyAndEmptyContainersAsDefaults) {
    auto read = Read<LegacyAnalyzerState>(
        R"({"type":"Tervan::Graph::LegacyAnalyzerState","availableAnalyzerPlugins":[],"currentAnalyzer":{}})");
    ASSERT_TRUE(read.mCurrentAnalyzer.has_value());
    EXPECT_EQ(*read.mCurrentAnalyzer, CurrentAnalyzer());

    // `members` is put right after the "settings" array, so it must be empty or begin with a
    // comma. The fixed part also shows two tolerances: the whole number 0 is taken for a double,
    // and "isAnalyzing":5 passes because a state that is not ready does not have that member read.
    const auto settings = [](const std::string& members) {
        return R"({"type":"Tervan::Graph::LegacyAnalyzerState","availableAnalyzerPlugins":[],"currentAnalyzer":)"
               R"({"name":"A","minimumSimulationSampleRate":0,"state":{"type":"NotReady","isAnalyzing":5},)"
               R"("settings":{"exportOptions":[],"settings":[])" +
               members + "}}}";
    };
    // The radix given as {} becomes Binary, its default, and the failure text given as null
    // becomes no value.
    read = Read<LegacyAnalyzerState>(settings(
        R"(,"analyzerSpecificDisplayRadix":{},"serializedSettingsString":"","settingsChangeFailedString":null)"));
    EXPECT_EQ(read.mCurrentAnalyzer->mState, AnalyzerStatus(NotReady{}));
    EXPECT_EQ(read.mCurrentAnalyzer->mSettings.mAnalyzerSpecificDisplayRadix, DisplayRadix::Binary);
    EXPECT_EQ(read.mCurrentAnalyzer->mSettings.mSerializedSettingsString, std::string());
    EXPECT_FALSE(read.mCurrentAnalyzer->mSettings.mSettingsChangeFailedString.has_value());

    // With these members absent, none of them holds a value, so the radix is not Binary here as it
    // was above.
    read = Read<LegacyAnalyzerState>(settings(""));
    EXPECT_FALSE(read.mCurrentAnalyzer->mSettings.mAnalyzerSpecificDisplayRadix.has_value());
    EXPECT_FALSE(read.mCurrentAnalyzer->mSettings.mSerializedSettingsString.has_value());
}

TEST(LegacyAnalyzerStateTest, RefusesMalformedMembers) {
    const std::string full = kFullStateText;
    // Starts again from the full text on each call, so changes do not add up between cases. As
    // with RequestText, the fragment must occur in the text or std::string::replace throws.
    const auto replaced = [&full](const std::string& what, const std::string& by) {
        std::string text = full;
        text.replace(text.find(what), what.size(), by);
        return text;
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // Renaming a key stands for leaving the member out: "exports" makes the reader miss its array,
    // and "status" makes it miss the string that names the kind of state. Numbers do not pass as
    // booleans, so 0 is refused for isSimulating. A channel setting is read unsigned and refuses
    // -1, though channelsWithMarkers in the same text holds -1.
    const std::vector<Case> cases{
        {replaced("Tervan::Graph::LegacyAnalyzerState", "Tervan::Graph::NodeState"), "unexpected type id"},
        {replaced(R"("channelsWithBubbles":[0,3])", R"("channelsWithBubbles":3)"), "json value is not an array"},
        {replaced(R"("AsciiHex")", R"("Ascii")"), "No such value"},
        {replaced(R"("FolderPath")", R"("folderPath")"), "No such value"},
        {replaced(R"({"type":"Ready")", R"({"type":"Maybe")"), "unknown type"},
        {replaced(R"({"type":"Bool")", R"({"type":"number")"), "unknown type"},
        {replaced(R"("channelRequired":false,"value":3)", R"("channelRequired":false,"value":-1)"),
         "json value is not an uint64_t"},
        {replaced(R"("minimumValue":-5)", R"("minimumValue":"low")"), "json value is not an int64_t"},
        {replaced(R"("isSimulating":false)", R"("isSimulating":0)"), "json value is not an bool"},
        {replaced(R"("minimumSimulationSampleRate":1.5)", R"("minimumSimulationSampleRate":"x")"),
         "json value is not a double"},
        {replaced(R"("exportOptions")", R"("exports")"), "json value is not an array"},
        {replaced(R"("state":{"type":"Ready")", R"("status":{"type":"Ready")"), "json value is not a string"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ReadError<LegacyAnalyzerState>(test.text), test.message) << test.text;
    }
    // A channel setting without a channel reads as none and writes null.
    auto read = Read<LegacyAnalyzerState>(
        replaced(R"("channelRequired":false,"value":3)", R"("channelRequired":false,"value":null)"));
    // The first setting of FullState is the channel setting "Input". std::get throws
    // std::bad_variant_access if another kind takes that place.
    const auto& input = std::get<ChannelSetting>(read.mCurrentAnalyzer->mSettings.mSettings[0].mSetting);
    EXPECT_FALSE(input.mValue.has_value());
    EXPECT_NE(Write(read).find(R"("channelRequired":false,"value":null)"), std::string::npos);
}

TEST(LegacyAnalyzerStateTest, WriterRefusesValuesOutsideTheirLists) {
    LegacyAnalyzerState state = FullState();
    // The value 5 has no name in the writer's list. The writer throws "No such string" rather than
    // put out a bare number, the counterpart of the reader's "No such value".
    state.mCurrentAnalyzer->mSettings.mAnalyzerSpecificDisplayRadix = static_cast<DisplayRadix>(5);
    EXPECT_EQ(RuntimeErrorMessage([&state] { Write(state); }), "No such string");
}

// ---- Actions

TEST(LegacyAnalyzerActionsTest, ReadersCheckTheTypeFirst) {
    const std::string stop = R"({"type":"Tervan::Graph::LegacyAnalyzerActions::StopAnalysis"})";
    EXPECT_EQ(Write(Read<LegacyAnalyzerActions::StopAnalysis>(stop)), stop);
    // The text is well formed and differs from what is wanted only in its type, so two actions
    // with no other members are told apart by that string. With no type at all, the error is about
    // the missing string instead.
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::StopSimulation>(stop), "unexpected type id");
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::StopSimulation>("{}"), "json value is not a string");
    // Here and in the next two checks the type is right, so the reader gets past it and the error
    // comes from the member that follows.
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::SelectAnalyzer>(
                  R"({"type":"Tervan::Graph::LegacyAnalyzerActions::SelectAnalyzer"})"),
              "json value is not a string");
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::SetAnalyzerSettings>(
                  R"({"type":"Tervan::Graph::LegacyAnalyzerActions::SetAnalyzerSettings"})"),
              "json value is not an array");
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::LoadAnalyzers>(
                  R"({"type":"Tervan::Graph::LegacyAnalyzerActions::LoadAnalyzers","path":1})"),
              "json value is not a string");
}

TEST(LegacyAnalyzerActionsTest, SettingValuesReadAndWriteEveryKind) {
    // The order of the list is kept and kinds may repeat. The closing null channel means that no
    // channel is chosen, and it is written back as null.
    const std::string text =
        R"({"type":"Tervan::Graph::LegacyAnalyzerActions::SetAnalyzerSettings","newSettings":[{"type":"Channel",)"
        R"("value":3},{"type":"NumberList","value":0},{"type":"Integer","value":-1},{"type":"Text","value":"x"},)"
        R"({"type":"Bool","value":true},{"type":"Channel","value":null}]})";
    const auto action = Read<LegacyAnalyzerActions::SetAnalyzerSettings>(text);
    EXPECT_EQ(action.mNewSettings,
              (std::vector<AnalyzerSettingValue>{ChannelValue{3}, NumberListValue{0}, IntegerValue{-1}, TextValue{"x"},
                                                 BoolValue{true}, ChannelValue{}}));
    EXPECT_EQ(Write(action), text);

    const auto value = [](const std::string& setting) {
        return R"({"type":"Tervan::Graph::LegacyAnalyzerActions::SetAnalyzerSettings","newSettings":[)" + setting +
               "]}";
    };
    EXPECT_TRUE(Read<LegacyAnalyzerActions::SetAnalyzerSettings>(value("")).mNewSettings.empty());
    // A channel value left out reads as no channel, like null, but an empty object reads as
    // channel 0. This is the same rule as for the optional members of the state.
    EXPECT_EQ(Read<LegacyAnalyzerActions::SetAnalyzerSettings>(value(R"({"type":"Channel"})")).mNewSettings,
              std::vector<AnalyzerSettingValue>{ChannelValue{}});
    EXPECT_EQ(Read<LegacyAnalyzerActions::SetAnalyzerSettings>(value(R"({"type":"Channel","value":{}})")).mNewSettings,
              std::vector<AnalyzerSettingValue>{ChannelValue{0}});
    // The other kinds have no such leniency: the number list's value is unsigned, a boolean must
    // be true or false, and both the kind's name and its presence are checked.
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::SetAnalyzerSettings>(value(R"({"type":"NumberList","value":-1})")),
              "json value is not an uint64_t");
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::SetAnalyzerSettings>(value(R"({"type":"number","value":1})")),
              "unknown type");
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::SetAnalyzerSettings>(value(R"({"type":"Bool","value":1})")),
              "json value is not an bool");
    EXPECT_EQ(ReadError<LegacyAnalyzerActions::SetAnalyzerSettings>(value(R"({"value":1})")),
              "json value is not a string");
}

// The id is set before writing but is absent from the text, so a reader gets an empty one. Code
// that needs the id cannot get it from the JSON.
TEST(LegacyAnalyzerActionsTest, SelectAnalyzerLeavesItsIdOutOfJson) {
    LegacyAnalyzerActions::SelectAnalyzer select;
    select.mAnalyzerPlugin.mName = "Edge Counter";
    select.mAnalyzerId = "id-1";
    const std::string text = Write(select);
    EXPECT_EQ(
        text,
        R"({"type":"Tervan::Graph::LegacyAnalyzerActions::SelectAnalyzer","analyzerPlugin":{"name":"Edge Counter"}})");
    const auto read = Read<LegacyAnalyzerActions::SelectAnalyzer>(text);
    EXPECT_EQ(read.mAnalyzerPlugin.mName, "Edge Counter");
    EXPECT_TRUE(read.mAnalyzerId.empty());
}

TEST(LegacyAnalyzerActionsTest, EveryActionRoundTripsWithItsMembers) {
    using namespace LegacyAnalyzerActions;
    LoadAnalyzers load;
    load.mPath = "/opt/analyzers";
    EXPECT_EQ(Read<LoadAnalyzers>(Write(load)).mPath, load.mPath);
    StartSimulation simulation;
    simulation.mSamplingConfiguration.mSampleRate = 1e6;
    simulation.mSamplingConfiguration.mSampleZeroTime = GraphTime::FromParts({5, 0.5});
    EXPECT_EQ(Read<StartSimulation>(Write(simulation)).mSamplingConfiguration, simulation.mSamplingConfiguration);
    StartAnalysis analysis;
    // Both parts are negative, which checks that a time before zero keeps its sign in the whole
    // and in the fractional milliseconds.
    analysis.mStartingTime = GraphTime::FromParts({-3, -0.25});
    EXPECT_EQ(Read<StartAnalysis>(Write(analysis)).mStartingTime, analysis.mStartingTime);
    StartExport start;
    start.mFilePath = "out.csv";
    EXPECT_EQ(Write(start), R"({"type":"Tervan::Graph::LegacyAnalyzerActions::StartExport","filePath":"out.csv"})");
    EXPECT_EQ(Read<StartExport>(Write(start)).mFilePath, start.mFilePath);
    // An object without a comma has at most one member, so these three actions carry their type
    // and nothing else.
    for (const std::string& text : {Write(StopSimulation()), Write(StopAnalysis()), Write(StopExport())}) {
        EXPECT_EQ(text.find(","), std::string::npos) << text;
    }
    EXPECT_EQ(Write(StopExport()), R"({"type":"Tervan::Graph::LegacyAnalyzerActions::StopExport"})");
    // A missing time is reported as a schema error, as with the left edge time of a render
    // request, and not as a wrong type.
    EXPECT_EQ(ReadError<StartAnalysis>(R"({"type":"Tervan::Graph::LegacyAnalyzerActions::StartAnalysis"})"),
              "json schema invalid");
}

} // namespace
