#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

    // The report lengths the system holds the device to, in bytes with the
    // report ID byte, as Windows reports them (HidP_GetCaps: InputReportByteLength,
    // OutputReportByteLength, FeatureReportByteLength, computed from the device's
    // report descriptor). Windows takes a report of exactly that length and no
    // other: hidapi 0.15's windows/hid.c pads a shorter output or feature report
    // up to it (hid_write, hid_send_feature_report) and hands a longer one on,
    // which WriteFile / HidD_SetFeature refuse; an input report is read whole
    // into a buffer of that length. So a device whose lengths differ from what
    // the program sends and reads cannot be driven there. Nothing on systems
    // that pass reports through as given (Linux hidraw, macOS).
    struct ReportLengths
    {
        int input = 0, output = 0, feature = 0;
    };
    virtual std::optional<ReportLengths> reportLengths() { return std::nullopt; }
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
