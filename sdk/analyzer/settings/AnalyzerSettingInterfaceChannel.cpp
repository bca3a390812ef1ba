/*
 * Stores the chosen channel and the flag for choosing none in the base class's shared block. The
 * two are independent: SetChannel does not consult the flag, and clearing the flag leaves the
 * stored channel as it is.
 */
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"

#include "analyzer/detail/AnalyzerSettingInterfaceInternals.h"

AnalyzerInterfaceTypeId AnalyzerSettingInterfaceChannel::GetType() {
    return AnalyzerInterfaceTypeId::Channel;
}

Channel AnalyzerSettingInterfaceChannel::GetChannel() {
    return Internals().mChannel;
}

void AnalyzerSettingInterfaceChannel::SetChannel(const Channel& channel) {
    Internals().mChannel = channel;
}

bool AnalyzerSettingInterfaceChannel::GetSelectionOfNoneIsAllowed() {
    return Internals().mSelectionOfNoneIsAllowed;
}

void AnalyzerSettingInterfaceChannel::SetSelectionOfNoneIsAllowed(bool isAllowed) {
    Internals().mSelectionOfNoneIsAllowed = isAllowed;
}
