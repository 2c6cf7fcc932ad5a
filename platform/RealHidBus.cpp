#include "platform/RealSeams.h"

#include <hidapi.h>

#if defined(_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
 // MinGW's headers for hid.dll declare no C linkage of their own.
 extern "C" {
 #include <hidsdi.h>
 #include <hidpi.h>
 }
 #include <hidapi_winapi.h>
#endif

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

#if defined(_WIN32)
    // Asked of Windows itself, as hidapi does when it opens the device
    // (windows/hid.c, hid_open_path: HidD_GetPreparsedData, HidP_GetCaps), on a
    // second handle without access rights, which a device held by another
    // program still gives.
    std::optional<ReportLengths> reportLengths() override
    {
        const hid_device_info* info = hid_get_device_info (handle);
        if (info == nullptr || info->path == nullptr)
            return std::nullopt;
        const juce::String path = juce::String::fromUTF8 (info->path);
        HANDLE file = CreateFileW (path.toWideCharPointer(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return std::nullopt;
        std::optional<ReportLengths> lengths;
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (HidD_GetPreparsedData (file, &preparsed))
        {
            HIDP_CAPS caps {};
            if (HidP_GetCaps (preparsed, &caps) == HIDP_STATUS_SUCCESS)
                lengths = ReportLengths { caps.InputReportByteLength, caps.OutputReportByteLength, caps.FeatureReportByteLength };
            HidD_FreePreparsedData (preparsed);
        }
        CloseHandle (file);
        return lengths;
    }
#endif

private:
    hid_device* handle;
};

#if defined(_WIN32)
// hidapi on Windows gives up on a write the device has not taken within 1 s
// (windows/hid.c: write_timeout_ms = 1000, WaitForSingleObject in hid_write),
// where Linux waits 5 s (drivers/hid/usbhid/hid-core.c, usbhid_output_report:
// usb_interrupt_msg with USB_CTRL_SET_TIMEOUT, 5000 ms). A
// bootloader that erases its flash after "begin write" holds the first data
// report for as long as the erase takes, so on Windows the update would fail
// where it completes on Linux: wait as long as Linux does.
constexpr unsigned long kWriteTimeoutMs = 5000;
#endif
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
    {
#if defined(_WIN32)
        hid_winapi_set_write_timeout (handle, kWriteTimeoutMs);
#endif
        return std::make_unique<RealHidDevice> (handle);
    }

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
