#include "platform/RealSeams.h"

#include <hidapi.h>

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
    hid_device* handle = hid_open (vendorId, productId, nullptr);
    if (handle == nullptr)
        return nullptr;
    return std::make_unique<RealHidDevice> (handle);
}

} // namespace kelto
