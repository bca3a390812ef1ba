/*
 * Exercises the settings base class and the setting interfaces by filling them as a plug-in would
 * and reading them back through their getters. TestSettings lifts the protected operations into
 * public reach and supplies the overrides, with a flag that decides whether applying the values
 * succeeds. The settings tests cover lookup by index, the lifetime of returned strings, and who
 * owns the interfaces. The interface tests cover each kind's defaults and show that values are
 * stored as given. In both groups copies share one state, which must outlive the object they were
 * copied from.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"
#include "analyzer/settings/AnalyzerSettings.h"

namespace {

// Settings that let a test call the protected operations a plug-in uses.
class TestSettings : public AnalyzerSettings {
public:
    using AnalyzerSettings::AddChannel;
    using AnalyzerSettings::AddExportExtension;
    using AnalyzerSettings::AddExportOption;
    using AnalyzerSettings::AddInterface;
    using AnalyzerSettings::ClearChannels;
    using AnalyzerSettings::SetErrorText;
    using AnalyzerSettings::SetReturnString;

    // The error text is written only on the refusing path, so a later success leaves an earlier
    // message in place.
    bool ApplyInterfaceValues() override {
        if (mAccept) {
            return true;
        }
        SetErrorText("rejected");
        return false;
    }
    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return SetReturnString("saved"); }

    bool mAccept = true;
};

TEST(AnalyzerSettingsTest, ChannelsKeepTheirOrderLabelsAndUseFlags) {
    TestSettings settings;
    Channel first(0, 3, ChannelDataType::Digital);
    Channel second(0, 1, ChannelDataType::Digital);
    // The same channel is added twice with different labels. Entries are not merged, so index 2
    // gives back the first channel with its second label.
    settings.AddChannel(first, "Clock", true);
    settings.AddChannel(second, "Data", false);
    settings.AddChannel(first, "Clock again", true);
    // A wrong count stops the test here, since the reads below depend on three entries.
    ASSERT_EQ(settings.GetChannelsCount(), 3u);
    const char* label = nullptr;
    // Starts as true so that the false expected for "Data" proves the call wrote the output.
    bool used = true;
    EXPECT_EQ(settings.GetChannel(1, &label, &used), second);
    EXPECT_STREQ(label, "Data");
    EXPECT_FALSE(used);
    EXPECT_EQ(settings.GetChannel(2, &label, &used), first);
    EXPECT_STREQ(label, "Clock again");
    // Index 3 equals the count, which makes it the first index out of range.
    EXPECT_THROW(settings.GetChannel(3, &label, &used), std::out_of_range);
    settings.ClearChannels();
    EXPECT_EQ(settings.GetChannelsCount(), 0u);
}

TEST(AnalyzerSettingsTest, ExportOptionsAndExtensions) {
    TestSettings settings;
    // The ids 4 and 9 differ from the positions 0 and 1, so mixing up id and index would show.
    // Index 1 must give id 9.
    settings.AddExportOption(4, "Table");
    settings.AddExportOption(9, "Raw");
    // Extensions are filed under id 7, which no export option uses: the two lists are independent.
    // Both entries under the one id are kept, in the order they were added.
    settings.AddExportExtension(7, "a", "b");
    settings.AddExportExtension(7, "c", "d");
    ASSERT_EQ(settings.GetExportOptionsCount(), 2u);
    U32 id = 0;
    const char* text = nullptr;
    settings.GetExportOption(1, &id, &text);
    EXPECT_EQ(id, 9u);
    EXPECT_STREQ(text, "Raw");
    EXPECT_THROW(settings.GetExportOption(2, &id, &text), std::out_of_range);

    EXPECT_EQ(settings.GetFileExtensionCount(7), 2u);
    const char* name = nullptr;
    const char* extension = nullptr;
    settings.GetFileExtension(7, 0, &name, &extension);
    EXPECT_STREQ(name, "a");
    EXPECT_STREQ(extension, "b");
    settings.GetFileExtension(7, 1, &name, &extension);
    EXPECT_STREQ(name, "c");
    EXPECT_STREQ(extension, "d");
    // Index 2 is past the two entries of id 7 and throws, whereas an id with no entries at all
    // returns quietly, as checked below.
    EXPECT_THROW(settings.GetFileExtension(7, 2, &name, &extension), std::out_of_range);

    // An id without extensions: no count, and the outputs stay as they were.
    EXPECT_EQ(settings.GetFileExtensionCount(4), 0u);
    const char* untouched = "untouched";
    name = untouched;
    extension = untouched;
    settings.GetFileExtension(4, 0, &name, &extension);
    // Compares addresses, not text: the call must leave the pointers themselves alone.
    EXPECT_EQ(name, untouched);
    EXPECT_EQ(extension, untouched);
}

TEST(AnalyzerSettingsTest, ErrorTextIsAbsentUntilSetAndThenKept) {
    TestSettings settings;
    // Before any message is set the getter gives null rather than an empty string, so a caller has
    // to test the pointer before reading it.
    EXPECT_EQ(settings.GetSaveErrorMessage(), nullptr);
    settings.mAccept = false;
    EXPECT_FALSE(settings.ApplyInterfaceValues());
    EXPECT_STREQ(settings.GetSaveErrorMessage(), "rejected");
    // Replaces "rejected". The successful apply that follows must not clear it, so a message being
    // present does not mean that the last apply failed.
    settings.SetErrorText("later");
    settings.mAccept = true;
    EXPECT_TRUE(settings.ApplyInterfaceValues());
    EXPECT_STREQ(settings.GetSaveErrorMessage(), "later");
}

TEST(AnalyzerSettingsTest, ReturnStringIsACopyKeptUntilTheNextCall) {
    TestSettings settings;
    std::string text = "first";
    const char* returned = settings.SetReturnString(text.c_str());
    // Changing the source after the call shows that the returned pointer refers to a copy and not
    // to the caller's buffer.
    text = "changed";
    EXPECT_STREQ(returned, "first");
    // Feeds the settings their own returned pointer. The text must survive although its source is
    // the very string being replaced, so the old buffer may not be released before it has been
    // copied.
    EXPECT_STREQ(settings.SetReturnString(returned), "first");
    EXPECT_STREQ(settings.SaveSettings(), "saved");
}

// The interfaces are created outside the inner scope and so outlive the settings. If the settings
// deleted them, the unique pointers would delete them a second time.
TEST(AnalyzerSettingsTest, InterfacesAreListedInOrderAndNotOwned) {
    auto channel = std::make_unique<AnalyzerSettingInterfaceChannel>();
    auto integer = std::make_unique<AnalyzerSettingInterfaceInteger>();
    {
        TestSettings settings;
        settings.AddInterface(channel.get());
        settings.AddInterface(integer.get());
        ASSERT_EQ(settings.GetSettingsInterfacesCount(), 2u);
        EXPECT_EQ(settings.GetSettingsInterface(0), channel.get());
        EXPECT_EQ(settings.GetSettingsInterface(1), integer.get());
        // An index past the end gives null here, while the channel and export lookups throw
        // std::out_of_range.
        EXPECT_EQ(settings.GetSettingsInterface(2), nullptr);
    }
    // The settings are gone; the interfaces are still the plug-in's.
    integer->SetInteger(3);
    EXPECT_EQ(integer->GetInteger(), 3);
}

TEST(AnalyzerSettingsTest, CopiesShareTheirStateAndEachMayBeDestroyed) {
    auto original = std::make_unique<TestSettings>();
    Channel channel(0, 2, ChannelDataType::Digital);
    original->AddChannel(channel, "In", true);
    TestSettings copy(*original);
    TestSettings assigned;
    assigned = *original;
    // Self-assignment must not release the shared state before taking it again.
    assigned = assigned;
    original.reset();
    // The option is added through one object and counted through another after the original is
    // gone, which proves shared state and not equal snapshots.
    copy.AddExportOption(1, "Shared");
    EXPECT_EQ(assigned.GetChannelsCount(), 1u);
    EXPECT_EQ(assigned.GetExportOptionsCount(), 1u);
}

TEST(AnalyzerSettingInterfaceTest, EachKindReportsItsType) {
    // Held and destroyed through base pointers, so the base class needs to support deletion of the
    // derived kinds.
    std::unique_ptr<AnalyzerSettingInterface> interfaces[] = {
        std::make_unique<AnalyzerSettingInterface>(),           std::make_unique<AnalyzerSettingInterfaceChannel>(),
        std::make_unique<AnalyzerSettingInterfaceNumberList>(), std::make_unique<AnalyzerSettingInterfaceInteger>(),
        std::make_unique<AnalyzerSettingInterfaceText>(),       std::make_unique<AnalyzerSettingInterfaceBool>(),
    };
    // Must list the types in the same order as the objects above. The loop also requires each
    // type's numeric value to equal its position, Base being 0 and Bool 5, so reordering the enum
    // fails the test.
    const AnalyzerInterfaceTypeId expected[] = {
        AnalyzerInterfaceTypeId::Base,    AnalyzerInterfaceTypeId::Channel, AnalyzerInterfaceTypeId::NumberList,
        AnalyzerInterfaceTypeId::Integer, AnalyzerInterfaceTypeId::Text,    AnalyzerInterfaceTypeId::Bool,
    };
    for (size_t i = 0; i < std::size(interfaces); ++i) {
        EXPECT_EQ(interfaces[i]->GetType(), expected[i]);
        EXPECT_EQ(static_cast<int>(interfaces[i]->GetType()), static_cast<int>(i));
        EXPECT_FALSE(interfaces[i]->IsDisabled());
        EXPECT_STREQ(interfaces[i]->GetTitle(), "");
        EXPECT_STREQ(interfaces[i]->GetToolTip(), "");
    }
}

TEST(AnalyzerSettingInterfaceTest, TitleAndTooltip) {
    AnalyzerSettingInterfaceBool box;
    box.SetTitleAndTooltip("Invert", "Reads the line inverted");
    EXPECT_STREQ(box.GetTitle(), "Invert");
    EXPECT_STREQ(box.GetToolTip(), "Reads the line inverted");
}

TEST(AnalyzerSettingInterfaceTest, ChannelKindStartsAtChannelZeroWithNoneAllowed) {
    AnalyzerSettingInterfaceChannel chooser;
    EXPECT_EQ(chooser.GetChannel(), Channel(0, 0, ChannelDataType::Digital));
    EXPECT_TRUE(chooser.GetSelectionOfNoneIsAllowed());
    chooser.SetChannel(Channel::Unset());
    // Forbidding "none" changes the flag and nothing else: the unset channel chosen before it
    // stays selected.
    chooser.SetSelectionOfNoneIsAllowed(false);
    EXPECT_EQ(chooser.GetChannel(), Channel::Unset());
    EXPECT_FALSE(chooser.GetSelectionOfNoneIsAllowed());
}

TEST(AnalyzerSettingInterfaceTest, IntegerKindKeepsValuesOutsideItsLimits) {
    AnalyzerSettingInterfaceInteger field;
    EXPECT_EQ(field.GetMin(), std::numeric_limits<int>::min());
    EXPECT_EQ(field.GetMax(), std::numeric_limits<int>::max());
    EXPECT_EQ(field.GetInteger(), 0);
    field.SetMax(3);
    field.SetMin(-2);
    // 5 lies above the maximum of 3 and is still returned as 5. The limits are stored beside the
    // value and do not clamp it.
    field.SetInteger(5);
    EXPECT_EQ(field.GetInteger(), 5);
    EXPECT_EQ(field.GetMax(), 3);
    EXPECT_EQ(field.GetMin(), -2);
}

TEST(AnalyzerSettingInterfaceTest, NumberListKindListsEntriesAndKeepsAnySelectedNumber) {
    AnalyzerSettingInterfaceNumberList list;
    list.AddNumber(9600, "9600", "slow");
    list.AddNumber(115200, "115200", "fast");
    // A null tooltip is accepted and reads back as an empty string, so the three lists stay
    // equally long.
    list.AddNumber(1e6, "1 M", nullptr);
    EXPECT_EQ(list.GetListboxNumbersCount(), 3u);
    EXPECT_EQ(list.GetListboxStringsCount(), 3u);
    EXPECT_EQ(list.GetListboxTooltipsCount(), 3u);
    EXPECT_EQ(list.GetListboxNumber(1), 115200.0);
    EXPECT_STREQ(list.GetListboxString(1), "115200");
    EXPECT_STREQ(list.GetListboxTooltip(0), "slow");
    EXPECT_STREQ(list.GetListboxTooltip(2), "");
    EXPECT_THROW(list.GetListboxNumber(3), std::out_of_range);
    EXPECT_THROW(list.GetListboxString(3), std::out_of_range);
    EXPECT_THROW(list.GetListboxTooltip(3), std::out_of_range);
    // Adding entries selects nothing; the number is still 0.
    EXPECT_EQ(list.GetNumber(), 0.0);
    // 42.5 matches no entry, yet it is kept: the selection is not checked against the list.
    list.SetNumber(42.5);
    EXPECT_EQ(list.GetNumber(), 42.5);
    list.ClearNumbers();
    EXPECT_EQ(list.GetListboxNumbersCount(), 0u);
}

TEST(AnalyzerSettingInterfaceTest, TextKindStoresTextAndType) {
    AnalyzerSettingInterfaceText field;
    EXPECT_STREQ(field.GetText(), "");
    EXPECT_EQ(field.GetTextType(), AnalyzerSettingInterfaceText::TextType::NormalText);
    field.SetText("/tmp/out.txt");
    field.SetTextType(AnalyzerSettingInterfaceText::TextType::FilePath);
    EXPECT_STREQ(field.GetText(), "/tmp/out.txt");
    EXPECT_EQ(field.GetTextType(), AnalyzerSettingInterfaceText::TextType::FilePath);
    // The type is kept as the number given: 17 comes back as 17.
    field.SetTextType(static_cast<AnalyzerSettingInterfaceText::TextType>(17));
    EXPECT_EQ(static_cast<int>(field.GetTextType()), 17);
}

TEST(AnalyzerSettingInterfaceTest, BoolKindStoresValueAndCheckBoxText) {
    AnalyzerSettingInterfaceBool box;
    // A fresh box is unchecked, and its text is empty rather than null.
    EXPECT_FALSE(box.GetValue());
    EXPECT_STREQ(box.GetCheckBoxText(), "");
    box.SetValue(true);
    box.SetCheckBoxText("Enabled");
    EXPECT_TRUE(box.GetValue());
    EXPECT_STREQ(box.GetCheckBoxText(), "Enabled");
}

TEST(AnalyzerSettingInterfaceTest, CopiesShareTheirValuesAndEachMayBeDestroyed) {
    auto original = std::make_unique<AnalyzerSettingInterfaceInteger>();
    AnalyzerSettingInterfaceInteger copy(*original);
    AnalyzerSettingInterfaceInteger assigned;
    assigned = *original;
    // Set after both copies were made, so 12 can reach them only through shared storage.
    original->SetInteger(12);
    original.reset();
    EXPECT_EQ(copy.GetInteger(), 12);
    EXPECT_EQ(assigned.GetInteger(), 12);
}

} // namespace
