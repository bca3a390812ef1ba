/*
 * Translates between an SDK setting interface and the node's own types: one function reads an
 * interface into a descriptor, one reads out just its channel, and one writes a chosen value back.
 * All three pick the concrete class through As, so an interface that matches no branch gets no
 * kind-specific read or write. Nothing is kept between calls; the interface itself holds the
 * current value. A number list crosses this boundary as an option index, while the interface
 * stores the number behind it.
 */
#include "analyzer_node/AnalyzerSettingInterfaces.h"

#include "analyzer/settings/AnalyzerSettingInterface.h"
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettingInterfaceNumberList.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"
#include "analyzer_node/detail/PluginText.h"

#include <limits>

namespace Tervan::Graph::AnalyzerSettingInterfaces {

namespace {

// The interface as the class its kind names, or null when it is not one.
template <typename Interface>
Interface* As(AnalyzerSettingInterface& setting, AnalyzerInterfaceTypeId kind) {
    // The kind is compared first, so the cast runs only on a match; it then still gives null when
    // the class differs, and callers must test for that.
    return setting.GetType() == kind ? dynamic_cast<Interface*>(&setting) : nullptr;
}

// No index gives the unset channel. 4294967296 becomes 4294967295; a plain cast would wrap it to 0
// and select a different channel.
Channel SdkChannel(const std::optional<uint64_t>& index) {
    if (!index || *index > std::numeric_limits<U32>::max()) {
        // An index beyond the SDK's 32 bits names no channel.
        return index ? Channel(0, std::numeric_limits<U32>::max(), ChannelDataType::Digital) : Channel::Unset();
    }
    return Channel(0, static_cast<U32>(*index), ChannelDataType::Digital);
}

TextSettingType TextTypeOf(AnalyzerSettingInterfaceText::TextType type) {
    switch (type) {
        case AnalyzerSettingInterfaceText::TextType::FilePath:
            return TextSettingType::FilePath;
        case AnalyzerSettingInterfaceText::TextType::FolderPath:
            return TextSettingType::FolderPath;
        // Any other text type is shown as normal text, so the setting is still described.
        default:
            return TextSettingType::NormalText;
    }
}

} // namespace

// GetType gives one kind, so at most one branch applies. Title and tooltip are set before the kind
// is looked at and are filled for an unknown kind too.
void DescribeSettingInterface(SettingDescriptor& descriptor, AnalyzerSettingInterface& setting) {
    descriptor.mTitle = PluginText::ValidUtf8(setting.GetTitle());
    descriptor.mTooltip = PluginText::ValidUtf8(setting.GetToolTip());
    using Kind = AnalyzerInterfaceTypeId;
    if (auto* channel = As<AnalyzerSettingInterfaceChannel>(setting, Kind::Channel)) {
        ChannelSetting described;
        // The sense flips here: the SDK tells whether "none" may be selected, the descriptor
        // whether a channel must be.
        described.mChannelRequired = !channel->GetSelectionOfNoneIsAllowed();
        const Channel current = channel->GetChannel();
        if (!(current == Channel::Unset())) {
            described.mValue = current.mChannelIndex;
        }
        descriptor.mSetting = described;
    } else if (auto* list = As<AnalyzerSettingInterfaceNumberList>(setting, Kind::NumberList)) {
        NumberListSetting described;
        const U32 count = list->GetListboxNumbersCount();
        // Numbers, strings and tooltips are counted separately, and the numbers decide how many
        // options there are. With 3 numbers and 2 strings, the third option gets an empty text
        // instead of a read past the strings.
        const U32 strings = list->GetListboxStringsCount();
        const U32 tooltips = list->GetListboxTooltipsCount();
        const double number = list->GetNumber();
        for (U32 i = 0; i < count; ++i) {
            NumberListOption option;
            option.mDropdownText = i < strings ? PluginText::ValidUtf8(list->GetListboxString(i)) : std::string();
            option.mDropdownTooltip = i < tooltips ? PluginText::ValidUtf8(list->GetListboxTooltip(i)) : std::string();
            option.mValue = list->GetListboxNumber(i);
            // The loop does not stop at a match: for numbers 1, 2, 2 and a current 2, the value
            // becomes 1 and then 2.
            if (option.mValue == number) {
                described.mValue = i;
            }
            described.mOptions.push_back(std::move(option));
        }
        descriptor.mSetting = std::move(described);
    } else if (auto* integer = As<AnalyzerSettingInterfaceInteger>(setting, Kind::Integer)) {
        descriptor.mSetting = IntegerSetting{integer->GetMin(), integer->GetMax(), integer->GetInteger()};
    } else if (auto* text = As<AnalyzerSettingInterfaceText>(setting, Kind::Text)) {
        descriptor.mSetting = TextSetting{TextTypeOf(text->GetTextType()), PluginText::ValidUtf8(text->GetText())};
    } else if (auto* flag = As<AnalyzerSettingInterfaceBool>(setting, Kind::Bool)) {
        descriptor.mSetting = BoolSetting{flag->GetValue(), PluginText::ValidUtf8(flag->GetCheckBoxText())};
    }
}

// Gives the whole Channel, where DescribeSettingInterface passes on only its index.
std::optional<Channel> ChosenChannel(AnalyzerSettingInterface& setting) {
    if (auto* channel = As<AnalyzerSettingInterfaceChannel>(setting, AnalyzerInterfaceTypeId::Channel)) {
        const Channel chosen = channel->GetChannel();
        if (!(chosen == Channel::Unset())) {
            return chosen;
        }
    }
    return std::nullopt;
}

// The value's alternative selects the branch, then As must confirm the interface. Every false is
// returned before a setter is called, so a refused value leaves the interface as it was.
bool ApplySettingValue(AnalyzerSettingInterface& setting, const AnalyzerSettingValue& value) {
    using Kind = AnalyzerInterfaceTypeId;
    if (const auto* channel = std::get_if<ChannelValue>(&value)) {
        auto* target = As<AnalyzerSettingInterfaceChannel>(setting, Kind::Channel);
        if (target == nullptr) {
            return false;
        }
        target->SetChannel(SdkChannel(channel->mValue));
        return true;
    }
    if (const auto* entry = std::get_if<NumberListValue>(&value)) {
        auto* target = As<AnalyzerSettingInterfaceNumberList>(setting, Kind::NumberList);
        // The null test must come first. The index is compared before the cast below narrows it,
        // so a large one cannot wrap onto an existing option: of 3 options, 2 is accepted and 3
        // refused.
        if (target == nullptr || entry->mValue >= target->GetListboxNumbersCount()) {
            return false;
        }
        // For options 5, 10, 20, index 1 writes 10. Where two options share a number, the index
        // described afterwards may differ from the one chosen here.
        target->SetNumber(target->GetListboxNumber(static_cast<U32>(entry->mValue)));
        return true;
    }
    if (const auto* integer = std::get_if<IntegerValue>(&value)) {
        auto* target = As<AnalyzerSettingInterfaceInteger>(setting, Kind::Integer);
        if (target == nullptr) {
            return false;
        }
        // For example, 4294967301 is cut to 5.
        target->SetInteger(static_cast<int>(integer->mValue));
        return true;
    }
    if (const auto* text = std::get_if<TextValue>(&value)) {
        auto* target = As<AnalyzerSettingInterfaceText>(setting, Kind::Text);
        if (target == nullptr) {
            return false;
        }
        // Passed as a C string, so the text ends at its first zero character.
        target->SetText(text->mValue.c_str());
        return true;
    }
    // BoolValue is the one alternative left. One added to the variant needs its own branch above,
    // or std::get throws std::bad_variant_access here.
    const auto& flag = std::get<BoolValue>(value);
    auto* target = As<AnalyzerSettingInterfaceBool>(setting, Kind::Bool);
    if (target == nullptr) {
        return false;
    }
    target->SetValue(flag.mValue);
    return true;
}

} // namespace Tervan::Graph::AnalyzerSettingInterfaces
