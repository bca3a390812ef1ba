/*
 * Pins down what the disaggregator's settings record and the types around it promise: enumerator
 * values and names, the order of the layout alternatives, the size of a stream cycle, and a JSON
 * form that drops every setting. A filled VantixPro8 record and a check for the default state
 * serve several tests, so that a record which lost its settings can be told from one which kept
 * them. JSON is tried on the record itself, through its converter and through a registry. Each
 * test builds its own records, so the order of the tests does not matter.
 */
#include "graph/records/BitState.h"
#include "graph/records/device/DeviceType.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "graph/state/StateJson.h"
#include "graph/records/VectorData.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include "support/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace {

using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::SamplingConfiguration;
using Tervan::ToFromJsonConverter;
using Tervan::Digital::BitState;
using Tervan::Graph::DeviceType;
using Tervan::Graph::DisaggregatorSettingsData;
using Tervan::Graph::Vantix16Settings;
using Tervan::Graph::Vantix4Settings;
using Tervan::Graph::Vantix8Settings;
using Tervan::Graph::VantixSettings;
using TestSupport::Parse;
using TestSupport::RuntimeErrorMessage;

using SettingsConverter = ToFromJsonConverter<DisaggregatorSettingsData>;

// Compared as text, so the order of the members and the lack of spaces are part of what the tests
// demand.
constexpr const char* kDefaultJson = R"({"type":"Tervan::Graph::DisaggregatorSettingsData","id":0})";

void ExpectDefault(const DisaggregatorSettingsData& settings) {
    EXPECT_EQ(settings.mDeviceType, DeviceType::Unknown);
    // Leaves this helper when another alternative is held, since std::get on the next line would
    // throw. The calling test still goes on.
    ASSERT_TRUE(std::holds_alternative<VantixSettings>(settings.mModelSettings));
    EXPECT_EQ(std::get<VantixSettings>(settings.mModelSettings).mSampleRate, 0.0);
    for (size_t channel = 0; channel < DisaggregatorSettingsData::kChannelCount; ++channel) {
        EXPECT_TRUE(settings.mDigitalSamplingConfigurations[channel] == SamplingConfiguration{}) << channel;
        EXPECT_TRUE(settings.mAnalogSamplingConfigurations[channel] == SamplingConfiguration{}) << channel;
    }
}

// A VantixPro8 record as the capture interface node fills it.
DisaggregatorSettingsData FilledPro8() {
    DisaggregatorSettingsData settings;
    settings.mDeviceType = DeviceType::VantixPro8;
    // With three digital channels and one analog channel enabled below, the cycle is 5 × 4 × 3 + 2
    // × 12 × 1 = 84 bytes. ReadingGivesADefaultRecord relies on that figure, so a change here must
    // be carried over there.
    Vantix8Settings layout;
    layout.mDigitalSampleRate = 500e6;
    layout.mAnalogSampleRate = 50e6;
    layout.mDigitalWordBytes = 4;
    layout.mAnalogGroupBytes = 12;
    layout.mDigitalWordsPerCycle = 5;
    layout.mAnalogGroupsPerCycle = 2;
    for (const size_t channel : {0, 3, 7}) {
        layout.mDigitalChannelEnabled[channel] = 1;
        settings.mDigitalSamplingConfigurations[channel] = SamplingConfiguration{500e6, GraphTime()};
    }
    layout.mAnalogChannelEnabled[2] = 1;
    settings.mAnalogSamplingConfigurations[2] = SamplingConfiguration{50e6, GraphTime()};
    // The variant takes a copy, so the flags have to be set in the layout before this line; later
    // changes to the local would not reach the record.
    settings.mModelSettings = layout;
    return settings;
}

// ---- Shared enumerations

TEST(SharedEnumerationsTest, DeviceTypesHaveTheirValuesAndNames) {
    struct Case {
        DeviceType type;
        int64_t value;
        const char* name;
    };
    const std::vector<Case> cases = {
        {DeviceType::Unknown, 0, "Unknown = 0"},     {DeviceType::Vantix, 1, "Vantix"},
        {DeviceType::Vantix16, 2, "Vantix16"},       {DeviceType::Vantix4, 3, "Vantix4"},
        {DeviceType::Vantix8, 4, "Vantix8"},         {DeviceType::VantixPro8, 5, "VantixPro8"},
        {DeviceType::VantixPro16, 6, "VantixPro16"},
    };
    // Eight bytes because the enumeration is declared over int64_t.
    static_assert(sizeof(DeviceType) == 8);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(static_cast<int64_t>(entry.type), entry.value);
        // The loop checks both directions, so a name placed at the wrong index of the name table
        // fails even when the table holds every name.
        EXPECT_EQ(Tervan::Graph::EnumToString(entry.type), entry.name);
        EXPECT_EQ(Tervan::Graph::EnumFromString<DeviceType>(entry.name), entry.type);
    }
    // The bare word is refused because the table lists the enumerator as "Unknown = 0".
    EXPECT_EQ(RuntimeErrorMessage([] { Tervan::Graph::EnumFromString<DeviceType>("Unknown"); }), "No such value");
    // 7 is the first value past VantixPro16 and −1 the one just below Unknown, so both ends of the
    // range are tried.
    EXPECT_EQ(RuntimeErrorMessage([] { Tervan::Graph::EnumToString(static_cast<DeviceType>(7)); }), "No such string");
    EXPECT_EQ(RuntimeErrorMessage([] { Tervan::Graph::EnumToString(static_cast<DeviceType>(-1)); }), "No such string");
}

TEST(SharedEnumerationsTest, BitStatesHaveTheirValuesAndNames) {
    static_assert(sizeof(BitState) == 4);
    // The short name and the one inside BitState_impl must be the same type, not two enumerations
    // with equal values.
    static_assert(std::is_same_v<BitState, Tervan::Digital::BitState_impl::BitState>);
    EXPECT_EQ(static_cast<int>(BitState::Low), 0);
    EXPECT_EQ(static_cast<int>(BitState::High), 1);
    EXPECT_EQ(Tervan::Graph::EnumToString(BitState::Low), "Low");
    EXPECT_EQ(Tervan::Graph::EnumToString(BitState::High), "High");
    EXPECT_EQ(Tervan::Graph::EnumFromString<BitState>("High"), BitState::High);
    // Names match by exact case.
    EXPECT_EQ(RuntimeErrorMessage([] { Tervan::Graph::EnumFromString<BitState>("high"); }), "No such value");
    EXPECT_EQ(RuntimeErrorMessage([] { Tervan::Graph::EnumToString(static_cast<BitState>(2)); }), "No such string");
}

// ---- Record

TEST(DisaggregatorSettingsTest, DefaultRecordHoldsAnUnknownDeviceAtRateZero) {
    EXPECT_EQ(DisaggregatorSettingsData::GetTypeName().GetName(), "Tervan::Graph::DisaggregatorSettingsData");
    const DisaggregatorSettingsData settings;
    // The id held by the object, set through its constructor, must equal the one the class reports
    // statically.
    EXPECT_EQ(settings.GetTypeId(), DisaggregatorSettingsData::GetTypeName());
    ExpectDefault(settings);
}

// The variant and the arrays of sampling configurations lie inside the record, so filling them
// adds nothing to sizeof. Adding or resizing a member can change the literal figure at the end,
// which then has to be revised together with whatever is based on it.
TEST(DisaggregatorSettingsTest, MemoryBytesAreTheSameForEveryRecord) {
    const DisaggregatorSettingsData settings;
    EXPECT_EQ(settings.GetMemoryBytes(), sizeof(DisaggregatorSettingsData));
    EXPECT_EQ(FilledPro8().GetMemoryBytes(), settings.GetMemoryBytes());
    // The layout the disaggregator's memory figures are based on.
    EXPECT_EQ(settings.GetMemoryBytes(), 1400u);
}

// A default variant holds its first alternative, so VantixSettings has to stay first for a default
// record to hold it. Reordering the list changes the indexes checked here.
TEST(DisaggregatorSettingsTest, ModelSettingsHoldTheirAlternativesInOrder) {
    DisaggregatorSettingsData::ModelSettings settings;
    EXPECT_EQ(settings.index(), 0u);
    settings = Vantix16Settings{};
    EXPECT_EQ(settings.index(), 1u);
    settings = Vantix4Settings{};
    EXPECT_EQ(settings.index(), 2u);
    EXPECT_FALSE(std::get<Vantix4Settings>(settings).mAnalogDisabled);
    settings = Vantix8Settings{};
    EXPECT_EQ(settings.index(), 3u);
    // Reading the alternative of another model fails.
    EXPECT_THROW(static_cast<void>(std::get<Vantix16Settings>(settings)), std::bad_variant_access);
}

// The record does not tie the flags in the layout to the sampling configurations: only channels 1
// and 15 are flagged, yet all sixteen configurations keep their rate. A reader must look at the
// flags to learn what is enabled.
TEST(DisaggregatorSettingsTest, Vantix16ListsEveryDigitalChannelWhateverItsFlag) {
    DisaggregatorSettingsData settings;
    settings.mDeviceType = DeviceType::Vantix16;
    Vantix16Settings layout;
    layout.mSampleRate = 100e6;
    layout.mChannelEnabled[1] = 1;
    layout.mChannelEnabled[15] = 1;
    for (auto& configuration : settings.mDigitalSamplingConfigurations) {
        configuration = SamplingConfiguration{100e6, GraphTime()};
    }
    settings.mModelSettings = layout;

    const auto& held = std::get<Vantix16Settings>(settings.mModelSettings);
    EXPECT_EQ(held.mChannelEnabled[0], 0u);
    EXPECT_EQ(held.mChannelEnabled[1], 1u);
    EXPECT_EQ(held.mChannelEnabled[15], 1u);
    for (const auto& configuration : settings.mDigitalSamplingConfigurations) {
        EXPECT_EQ(configuration.mSampleRate, 100e6);
    }
}

TEST(DisaggregatorSettingsTest, FullCycleAddsTheDigitalWordsAndAnalogGroupsOfEnabledChannels) {
    struct Case {
        const char* name;
        uint32_t wordsPerCycle;
        uint32_t wordBytes;
        uint32_t groupsPerCycle;
        uint32_t groupBytes;
        std::vector<size_t> digital;
        std::vector<size_t> analog;
        uint64_t cycleBytes;
    };
    // Each row gives the per-cycle figures, the channels to enable and the expected size. Sides
    // are independent: "analog only" has 0 words and gives 1 × 6 × 2 = 12. "Nothing enabled" has
    // non-zero figures but no channels, hence 0. "Large" comes to 32,000,000,000 + 48,000,000,000
    // bytes, which 32-bit arithmetic would cut short.
    const std::vector<Case> cases = {
        // 5 × 4 × 3 + 2 × 12 × 1
        {"VantixPro8, three digital and one analog", 5, 4, 2, 12, {0, 3, 7}, {2}, 84},
        {"Vantix8, one of each", 1, 2, 1, 6, {0}, {0}, 8},
        {"digital only", 1, 2, 0, 6, {0, 1, 2, 3, 4, 5, 6, 7}, {}, 16},
        {"analog only", 0, 2, 1, 6, {}, {0, 1}, 12},
        {"VantixPro16, every channel",
         3,
         4,
         7,
         12,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         3 * 4 * 16 + 7 * 12 * 16},
        {"nothing enabled", 5, 4, 2, 12, {}, {}, 0},
        // The flags are counted, not their channel numbers.
        {"high channels", 2, 4, 1, 12, {14, 15}, {15}, 2 * 4 * 2 + 12},
        // Beyond 32 bits.
        {"large", 4000000000u, 4, 4000000000u, 12, {0, 1}, {0}, 4000000000ull * 4 * 2 + 4000000000ull * 12},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Vantix8Settings layout;
        layout.mDigitalWordsPerCycle = entry.wordsPerCycle;
        layout.mDigitalWordBytes = entry.wordBytes;
        layout.mAnalogGroupsPerCycle = entry.groupsPerCycle;
        layout.mAnalogGroupBytes = entry.groupBytes;
        // The lists must not repeat a channel: setting a flag twice still counts once, and the
        // comparison with the list's size below would fail.
        for (const size_t channel : entry.digital) {
            layout.mDigitalChannelEnabled[channel] = 1;
        }
        for (const size_t channel : entry.analog) {
            layout.mAnalogChannelEnabled[channel] = 1;
        }
        // Checking the counts apart from the cycle size shows whether a failure lies in the
        // counting or in the arithmetic.
        EXPECT_EQ(layout.GetEnabledDigitalChannelCount(), entry.digital.size());
        EXPECT_EQ(layout.GetEnabledAnalogChannelCount(), entry.analog.size());
        EXPECT_EQ(layout.GetFullCycleBytes(), entry.cycleBytes);
    }
}

// Three flags are non-zero but only the first is 1, so the cycle is 1 × 2 × 1 = 2 bytes. Counting
// every non-zero flag would give 6, and adding the flags up would give a wrong count too.
TEST(DisaggregatorSettingsTest, OnlyFlagsOfOneCountAsEnabled) {
    Vantix8Settings layout;
    layout.mDigitalWordsPerCycle = 1;
    layout.mDigitalWordBytes = 2;
    layout.mDigitalChannelEnabled[0] = 1;
    layout.mDigitalChannelEnabled[1] = 2;
    layout.mDigitalChannelEnabled[2] = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(layout.GetEnabledDigitalChannelCount(), 1u);
    EXPECT_EQ(layout.GetFullCycleBytes(), 2u);
}

// The words and word size alone multiply to 2^64 − 2^33 + 1, which fits; the sixteen channels push
// the digital side over, before the analog side is added.
TEST(DisaggregatorSettingsTest, FullCycleBeyond64BitsIsRefused) {
    Vantix8Settings layout;
    layout.mDigitalWordsPerCycle = std::numeric_limits<uint32_t>::max();
    layout.mDigitalWordBytes = std::numeric_limits<uint32_t>::max();
    layout.mDigitalChannelEnabled.fill(1);
    EXPECT_THROW(static_cast<void>(layout.GetFullCycleBytes()), std::overflow_error);
    // One channel still fits.
    layout.mDigitalChannelEnabled.fill(0);
    // Times one channel the product is unchanged, and the analog side adds 0, so the largest
    // possible product of the two 32-bit figures is returned exactly.
    layout.mDigitalChannelEnabled[0] = 1;
    EXPECT_EQ(layout.GetFullCycleBytes(),
              uint64_t{std::numeric_limits<uint32_t>::max()} * uint64_t{std::numeric_limits<uint32_t>::max()});
}

// ---- JSON

TEST(DisaggregatorSettingsTest, EveryRecordIsWrittenAsItsTypeAndIdZero) {
    SettingsConverter converter;
    ConverterRegistry registry;
    EXPECT_EQ(converter.GetTypeId(), DisaggregatorSettingsData::GetTypeName());
    EXPECT_EQ(Tervan::JsonToString(converter.ToJson(DisaggregatorSettingsData(), registry), false), kDefaultJson);
    // The filled record gives the same text as the default one above, which shows that no setting
    // leaks into the JSON.
    EXPECT_EQ(Tervan::JsonToString(converter.ToJson(FilledPro8(), registry), false), kDefaultJson);

    // The document is here for its allocator, which owns the memory of the value built from it and
    // so has to outlive that value.
    rapidjson::Document document;
    EXPECT_EQ(Tervan::JsonToString(FilledPro8().ToValue(document.GetAllocator()), false), kDefaultJson);
}

// The texts differ in what surrounds the type: the id may be absent or 5, the type may come last,
// and a "deviceType" of "Vantix" is ignored, leaving the device unknown.
TEST(DisaggregatorSettingsTest, ReadingGivesADefaultRecord) {
    SettingsConverter converter;
    ConverterRegistry registry;
    for (const char* json : {kDefaultJson, R"({"type":"Tervan::Graph::DisaggregatorSettingsData"})",
                             R"({"id":5,"deviceType":"Vantix","type":"Tervan::Graph::DisaggregatorSettingsData"})"}) {
        SCOPED_TRACE(json);
        const auto object = converter.FromJson(Parse(json), registry);
        const auto* settings = dynamic_cast<const DisaggregatorSettingsData*>(object.get());
        // Stops the test before the null pointer would be dereferenced below.
        ASSERT_NE(settings, nullptr);
        ExpectDefault(*settings);
    }

    // The record keeps what it holds: reading only checks the type.
    DisaggregatorSettingsData filled = FilledPro8();
    // Called on a record that already holds settings, FromValue must not reset them; the 84 bytes
    // checked below are the cycle FilledPro8 sets up.
    filled.FromValue(Parse(kDefaultJson));
    EXPECT_EQ(filled.mDeviceType, DeviceType::VantixPro8);
    EXPECT_EQ(std::get<Vantix8Settings>(filled.mModelSettings).GetFullCycleBytes(), 84u);
}

TEST(DisaggregatorSettingsTest, ReadingRefusesAnotherType) {
    SettingsConverter converter;
    ConverterRegistry registry;
    struct Case {
        const char* json;
        const char* message;
    };
    // The rows fall into two groups, one for each check in FromValue. A type that is absent, null
    // or a number fails as not a string, and so does an array, which has no "/type". A string that
    // is not this class's id fails the comparison, which is exact: one trailing space is enough.
    const std::vector<Case> cases = {
        {"{}", "json value is not a string"},
        {R"({"id":0})", "json value is not a string"},
        {R"({"type":null})", "json value is not a string"},
        {R"({"type":7})", "json value is not a string"},
        {"[]", "json value is not a string"},
        {R"({"type":"Tervan::Graph::VectorData<uint8_t>"})", "unexpected type id"},
        {R"({"type":"Tervan::Graph::DisaggregatorSettingsData "})", "unexpected type id"},
        {R"({"type":""})", "unexpected type id"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { converter.FromJson(Parse(entry.json), registry); }), entry.message);
    }
}

// A record of another class must raise an exception and not be written under this class's type id.
TEST(DisaggregatorSettingsTest, ConverterRefusesAnotherRecord) {
    SettingsConverter converter;
    ConverterRegistry registry;
    EXPECT_THROW(converter.ToJson(Tervan::Graph::VectorData<uint8_t>(), registry), std::bad_cast);
}

// Goes through the registry instead of calling the converter directly, so the converter has to be
// added first. Only the type survives the trip: the VantixPro8 record comes back with an unknown
// device and all rates at 0, and cannot be used to carry settings.
TEST(DisaggregatorSettingsTest, RegistryRoundTripLosesEveryMember) {
    ConverterRegistry registry;
    std::vector<std::unique_ptr<Tervan::Converter>> converters;
    converters.push_back(std::make_unique<SettingsConverter>());
    // The converters are held by unique_ptr, so the vector has to be moved in and the registry
    // becomes their owner.
    registry.AddConverters(std::move(converters));
    const auto object = registry.FromJson(registry.ToJson(FilledPro8()));
    const auto* settings = dynamic_cast<const DisaggregatorSettingsData*>(object.get());
    ASSERT_NE(settings, nullptr);
    ExpectDefault(*settings);
}

} // namespace
