// Setting descriptors made from the SDK's setting interfaces, and client values written into them.
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"
#include "analyzer_node/AnalyzerSettingInterfaces.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace Tervan::Graph;
using namespace Tervan::Graph::AnalyzerSettingInterfaces;

// Takes a modifiable reference, so callers need a named interface object and can't pass the result
// of Numbers directly.
SettingDescriptor Describe(AnalyzerSettingInterface& setting) {
    SettingDescriptor descriptor;
    DescribeSettingInterface(descriptor, setting);
    return descriptor;
}

// A number list of 1.0, 2.0 and 2.0 (texts for the first two, a tooltip for the first), with `number` selected.
AnalyzerSettingInterfaceNumberList Numbers(double number) {
    AnalyzerSettingInterfaceNumberList list;
    list.SetTitleAndTooltip("Clock", "Rate");
    list.AddNumber(1.0, "one", "the first");
    list.AddNumber(2.0, "two", nullptr);
    list.AddNumber(2.0, nullptr, nullptr);
    list.SetNumber(number);
    return list;
}

// An interface stores the selected number, not an index, so the index has to be found by
// comparing. 2.0 equals options 1 and 2, and the later one wins, giving 2.
TEST(DescribeSettingInterfaceTest, NumberListsSelectTheLastEqualOptionOrTheFirst) {
    auto list = Numbers(2.0);
    const auto descriptor = Describe(list);
    EXPECT_EQ(descriptor.mTitle, "Clock");
    EXPECT_EQ(descriptor.mTooltip, "Rate");
    EXPECT_FALSE(descriptor.mDisabled);
    const auto& setting = std::get<NumberListSetting>(descriptor.mSetting);
    EXPECT_EQ(setting.mValue, 2u);
    ASSERT_EQ(setting.mOptions.size(), 3u);
    EXPECT_EQ(setting.mOptions[0], (NumberListOption{"one", "the first", 1.0}));
    EXPECT_EQ(setting.mOptions[2].mValue, 2.0);
    auto other = Numbers(3.0);
    // 3.0 equals no option, so the index falls back to 0.
    EXPECT_EQ(std::get<NumberListSetting>(Describe(other).mSetting).mValue, 0u);
}

TEST(DescribeSettingInterfaceTest, EveryKindIsDescribed) {
    AnalyzerSettingInterfaceChannel channel;
    channel.SetChannel(Channel(0, 4, ChannelDataType::Digital));
    channel.SetSelectionOfNoneIsAllowed(true);
    // The first field says whether a channel is required, the reverse of allowing none: true
    // becomes false. Of the channel, only its index 4 is carried over.
    EXPECT_EQ(Describe(channel).mSetting, SettingKind(ChannelSetting{false, 4}));
    channel.SetChannel(Channel::Unset());
    channel.SetSelectionOfNoneIsAllowed(false);
    // An unset channel becomes an empty optional, not some reserved index.
    EXPECT_EQ(Describe(channel).mSetting, SettingKind(ChannelSetting{true, std::nullopt}));

    AnalyzerSettingInterfaceInteger integer;
    integer.SetMin(-3);
    integer.SetMax(9);
    integer.SetInteger(7);
    // The order is minimum, maximum, value.
    EXPECT_EQ(Describe(integer).mSetting, SettingKind(IntegerSetting{-3, 9, 7}));

    AnalyzerSettingInterfaceText text;
    text.SetText("out.txt");
    text.SetTextType(AnalyzerSettingInterfaceText::TextType::FilePath);
    EXPECT_EQ(Describe(text).mSetting, SettingKind(TextSetting{TextSettingType::FilePath, "out.txt"}));

    AnalyzerSettingInterfaceBool flag;
    flag.SetValue(true);
    flag.SetCheckBoxText("Invert");
    EXPECT_EQ(Describe(flag).mSetting, SettingKind(BoolSetting{true, "Invert"}));
}

// Bytes that don't form valid UTF-8 are replaced by U+FFFD, encoded as EF BF BD, while valid
// sequences around them are kept.
TEST(DescribeSettingInterfaceTest, PluginTextsLeaveAsValidUtf8) {
    AnalyzerSettingInterfaceBool flag;
    flag.SetTitleAndTooltip("Gr\xC3\xBC\xC3", "\xFF ok");
    flag.SetCheckBoxText("\xE2\x82\xAC \xED\xA0\x80");
    const auto descriptor = Describe(flag);
    // The pair C3 BC is a complete character and stays. The final C3 starts a sequence that never
    // ends, so it is replaced.
    EXPECT_EQ(descriptor.mTitle, "Gr\xC3\xBC\xEF\xBF\xBD");
    EXPECT_EQ(descriptor.mTooltip, "\xEF\xBF\xBD ok");
    // ED A0 80 would encode a surrogate, which UTF-8 forbids. Each of its three bytes is replaced
    // separately, hence three replacement characters after the intact euro sign.
    EXPECT_EQ(std::get<BoolSetting>(descriptor.mSetting).mCheckboxText,
              "\xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ApplySettingValueTest, WritesValuesOfTheInterfacesKind) {
    AnalyzerSettingInterfaceChannel channel;
    EXPECT_TRUE(ApplySettingValue(channel, ChannelValue{3}));
    // The value holds only an index; device 0 and the digital type are filled in when it is
    // applied.
    EXPECT_EQ(channel.GetChannel(), Channel(0, 3, ChannelDataType::Digital));
    EXPECT_TRUE(ApplySettingValue(channel, ChannelValue{}));
    EXPECT_EQ(channel.GetChannel(), Channel::Unset());
    EXPECT_FALSE(std::get<ChannelSetting>(Describe(channel).mSetting).mValue.has_value());

    auto list = Numbers(1.0);
    EXPECT_TRUE(ApplySettingValue(list, NumberListValue{1}));
    // Index 1 is turned into its number, 2.0. Describing the list now would report index 2,
    // because the last equal option is chosen.
    EXPECT_EQ(list.GetNumber(), 2.0);
    // With three options, index 3 is just past the end. The refusal leaves the earlier number in
    // place.
    EXPECT_FALSE(ApplySettingValue(list, NumberListValue{3}));
    EXPECT_EQ(list.GetNumber(), 2.0);

    AnalyzerSettingInterfaceInteger integer;
    integer.SetMin(0);
    integer.SetMax(10);
    // Limits are not checked at this step: -50 lies below the minimum of 0 but is accepted and
    // stored. Judging the range is left to the plug-in.
    EXPECT_TRUE(ApplySettingValue(integer, IntegerValue{-50}));
    EXPECT_EQ(integer.GetInteger(), -50);

    AnalyzerSettingInterfaceText text;
    EXPECT_TRUE(ApplySettingValue(text, TextValue{"label"}));
    EXPECT_STREQ(text.GetText(), "label");

    AnalyzerSettingInterfaceBool flag;
    EXPECT_TRUE(ApplySettingValue(flag, BoolValue{true}));
    EXPECT_TRUE(flag.GetValue());
}

TEST(ApplySettingValueTest, RefusesValuesOfAnotherKind) {
    AnalyzerSettingInterfaceChannel channel;
    AnalyzerSettingInterfaceBool flag;
    AnalyzerSettingInterfaceInteger integer;
    integer.SetInteger(5);
    // Holds plain pointers to the interfaces above, which therefore have to outlive the list.
    const std::vector<std::pair<AnalyzerSettingInterface*, AnalyzerSettingValue>> cases{
        {&channel, NumberListValue{0}}, {&channel, BoolValue{true}}, {&flag, ChannelValue{1}},
        {&flag, TextValue{"x"}},        {&integer, BoolValue{true}},
    };
    for (const auto& [setting, value] : cases) {
        // On failure the variant's index tells which kind of value was wrongly accepted.
        EXPECT_FALSE(ApplySettingValue(*setting, value)) << value.index();
    }
    // 5 was set beforehand so that a bool written as 0 or 1 would be noticed.
    EXPECT_EQ(integer.GetInteger(), 5);
    EXPECT_FALSE(flag.GetValue());
}

} // namespace
