#include "platform/RealSeams.h"

#include <hidapi.h>

#include <juce_core/juce_core.h>

#include <cerrno>
#include <cstring>

namespace kelto
{
namespace
{
class RealHidDevice final : public HidDevice
{
public:
    explicit RealHidDevice (hid_device* d) : handle (d) {}
    ~RealHidDevice() override { hid_close (handle); }

    int sendFeatureReport (const uint8_t* data, size_t length) override
    {
        return hid_send_feature_report (handle, data, length);
    }

    int write (const uint8_t* data, size_t length) override { return hid_write (handle, data, length); }

    int readTimeout (uint8_t* data, size_t length, int milliseconds) override
    {
        return hid_read_timeout (handle, data, length, milliseconds);
    }

private:
    hid_device* handle;
};
} // namespace

std::string hidLibraryVersion()
{
    const char* version = hid_version_str();
    return version != nullptr ? version : "";
}

RealHidBus::RealHidBus() { hid_init(); }

RealHidBus::~RealHidBus() { hid_exit(); }

bool RealHidBus::enumerate (uint16_t vendorId, uint16_t productId)
{
    hid_device_info* list = hid_enumerate (vendorId, productId);
    const bool found = list != nullptr;
    hid_free_enumeration (list);
    return found;
}

std::unique_ptr<HidDevice> RealHidBus::open (uint16_t vendorId, uint16_t productId)
{
    lastOpenError = {};
    errno = 0;
    hid_device* handle = hid_open (vendorId, productId, nullptr);
    if (handle != nullptr)
        return std::make_unique<RealHidDevice> (handle);

    const int openErrno = errno;
    // hid_error (nullptr): the last error outside a device, here hid_open's own.
    if (const wchar_t* text = hid_error (nullptr))
        lastOpenError.text = juce::String (text).toStdString();
#if defined(__linux__)
    // hidraw: open() of /dev/hidrawN failed with EACCES, which hidapi reports as
    // "Failed to open a device with path '/dev/hidrawN': Permission denied".
    lastOpenError.permissionDenied = openErrno == EACCES
                                     || lastOpenError.text.find (std::strerror (EACCES)) != std::string::npos;
#else
    juce::ignoreUnused (openErrno);
#endif
    return nullptr;
}

} // namespace kelto
