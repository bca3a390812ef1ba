#pragma once

// The root of every attached device the devices manager hands out: the capture models and the blank boards alike. A
// capture model is told apart by a dynamic cast to VantixAnalyzerDevice.
class GenericDevice {
public:
    GenericDevice() = default;
    virtual ~GenericDevice() = default;
    GenericDevice(const GenericDevice&) = delete;
    GenericDevice& operator=(const GenericDevice&) = delete;
};
