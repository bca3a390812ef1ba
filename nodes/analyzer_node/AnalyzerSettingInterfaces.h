#pragma once

#include "analyzer/channels/Channel.h"
#include "analyzer_node/actions/AnalyzerSettingValue.h"
#include "analyzer_node/state/AnalyzerSettingsState.h"

#include <optional>

class AnalyzerSettingInterface;

// Between the SDK's setting interfaces and the node's setting descriptors and values. The interface's kind is taken
// from GetType; an interface whose class does not match the kind it reports is treated as one of an unknown kind.
// Texts from the plug-in are copied as valid UTF-8.
namespace Tervan::Graph::AnalyzerSettingInterfaces {

// Fills the title, the tooltip and the setting (by the interface's kind) of `descriptor` from `setting`; a descriptor
// of an unknown kind keeps its setting. A channel interface holding the unset channel has no value; a number list's
// value is the index of the last option whose number equals the current number exactly (0 when none does).
void DescribeSettingInterface(SettingDescriptor& descriptor, AnalyzerSettingInterface& setting);

// The channel a channel interface holds; none for the unset channel and for an interface of another kind.
std::optional<Channel> ChosenChannel(AnalyzerSettingInterface& setting);

// Writes `value` into `setting` when its kind matches the interface's; false otherwise, and for a number list index
// beyond the options. Integers are passed on unchecked (the plug-in judges them when it applies its settings), cut to
// the interface's 32 bits.
bool ApplySettingValue(AnalyzerSettingInterface& setting, const AnalyzerSettingValue& value);

} // namespace Tervan::Graph::AnalyzerSettingInterfaces
