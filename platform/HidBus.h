#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelto
{

// An opened USB HID device. The return values follow hidapi: the number of
// bytes on success, -1 on error, and 0 from readTimeout when nothing arrived
// in time. Destroying the object closes the device.
class HidDevice
{
public:
    virtual ~HidDevice() = default;

    virtual int sendFeatureReport (const uint8_t* data, size_t length) = 0;
    virtual int write (const uint8_t* data, size_t length) = 0;
    virtual int readTimeout (uint8_t* data, size_t length, int milliseconds) = 0;
};

class HidBus
{
public:
    virtual ~HidBus() = default;

    // True when at least one device with this identity is on the bus.
    virtual bool enumerate (uint16_t vendorId, uint16_t productId) = 0;

    // The first device with this identity, or nothing.
    virtual std::unique_ptr<HidDevice> open (uint16_t vendorId, uint16_t productId) = 0;

    // Why the last open() gave nothing: the system refused access to the
    // device node (no permission), and the library's own words for it.
    struct OpenError
    {
        bool permissionDenied = false;
        std::string text;
    };
    virtual OpenError getLastOpenError() const { return {}; }
};

} // namespace kelto
