#pragma once

#include "tervan_base/TervanException.h"

#include <string>
#include <utility>

// A settings request the device cannot take: a channel index past the end, an enable the channel does not allow, no
// channel left, a rate option that was never set or is not offered. The requests come from the client through the
// capture interface node, so they are refused with this exception, which the node catches as a TervanException,
// instead of ending the process.
class DeviceSettingsException : public Tervan::TervanException {
public:
    explicit DeviceSettingsException(std::string message) : Tervan::TervanException(std::move(message)) {}
};
