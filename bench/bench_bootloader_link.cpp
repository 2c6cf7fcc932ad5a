// A full 266240-byte main-board image through the bootloader link: the link's
// own time per 64-byte data report. Goal: under 5 µs, so that on a full-speed
// USB bus (at most one 64-byte report per millisecond, about 4.2 s for the
// whole image) the program adds under 1 %.
//
//   EmulatedBootloader  the link talking to the emulated bootloader with no
//                       answer delay and no flash check time. Each device call is timed from the
//                       outside; "link_ns" is the wall time minus the time
//                       spent inside the device, "device_ns" the rest, both
//                       per data report ("total_ns").
//   BareDevice          the link talking to a device that only answers
//                       correctly and does nothing else: the link alone.
#include "emulator/EmulatedBootloader.h"
#include "firmware/BootloaderLink.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace
{
constexpr uint16_t kBlockSize = 256;
constexpr double kReportsPerImage = (double) (FirmwareImage::kSize / kBlockSize) * (kBlockSize / 64);

std::unique_ptr<FirmwareImage> fullImage()
{
    auto image = std::make_unique<FirmwareImage>();
    for (uint32_t a = 0; a < FirmwareImage::kSize; ++a)
        image->data[a] = (uint8_t) (a * 7 + (a >> 8));

    auto* h = image->data + 0x200;
    std::memcpy (h, "KeltoMBD", 8);
    const uint32_t size = FirmwareImage::kSize;
    for (int i = 0; i < 4; ++i)
        h[13 + i] = (uint8_t) (size >> (8 * i));
    h[17] = (uint8_t) kBlockSize;
    h[18] = (uint8_t) (kBlockSize >> 8);
    image->header = 0x200;
    image->checksum = kelto::emu::EmulatedBootloader::referenceChecksum (image->data, size);
    return image;
}

using Clock = std::chrono::steady_clock;

// Forwards to the emulated bootloader and adds up the time spent in it.
class TimedDevice final : public kelto::HidDevice
{
public:
    TimedDevice (std::unique_ptr<kelto::HidDevice> d, Clock::duration& t) : inner (std::move (d)), spent (t) {}

    int sendFeatureReport (const uint8_t* data, size_t length) override
    {
        const auto start = Clock::now();
        const int r = inner->sendFeatureReport (data, length);
        spent += Clock::now() - start;
        return r;
    }

    int write (const uint8_t* data, size_t length) override
    {
        const auto start = Clock::now();
        const int r = inner->write (data, length);
        spent += Clock::now() - start;
        return r;
    }

    int readTimeout (uint8_t* data, size_t length, int ms) override
    {
        const auto start = Clock::now();
        const int r = inner->readTimeout (data, length, ms);
        spent += Clock::now() - start;
        return r;
    }

private:
    std::unique_ptr<kelto::HidDevice> inner;
    Clock::duration& spent;
};

class TimedBus final : public kelto::HidBus
{
public:
    explicit TimedBus (kelto::emu::EmulatedBootloader& b) : bootloader (b) {}
    bool enumerate (uint16_t, uint16_t) override { return true; }
    std::unique_ptr<kelto::HidDevice> open (uint16_t, uint16_t) override
    {
        return std::make_unique<TimedDevice> (bootloader.open(), spent);
    }

    Clock::duration spent {};

private:
    kelto::emu::EmulatedBootloader& bootloader;
};

// Answers every command correctly at once and swallows the data.
class BareDevice final : public kelto::HidDevice
{
public:
    explicit BareDevice (uint32_t c) : checksum (c) {}

    int sendFeatureReport (const uint8_t* data, size_t length) override
    {
        std::memcpy (last, data, 4);
        return (int) length;
    }

    int write (const uint8_t*, size_t length) override { return (int) length; }

    int readTimeout (uint8_t* data, size_t, int) override
    {
        data[0] = (uint8_t) (last[1] | 0x80);
        data[1] = last[2];
        data[2] = last[3];
        for (int i = 0; i < 4; ++i)
            data[3 + i] = (uint8_t) (checksum >> (8 * i));
        return 64;
    }

private:
    uint32_t checksum;
    uint8_t last[4] {};
};

class BareBus final : public kelto::HidBus
{
public:
    explicit BareBus (uint32_t c) : checksum (c) {}
    bool enumerate (uint16_t, uint16_t) override { return true; }
    std::unique_ptr<kelto::HidDevice> open (uint16_t, uint16_t) override { return std::make_unique<BareDevice> (checksum); }

private:
    uint32_t checksum;
};

void EmulatedBootloader (benchmark::State& state)
{
    const auto image = fullImage();
    kelto::emu::EmulatedBootloader bootloader ([] { return true; }, {});
    bootloader.setRecording (false);
    bootloader.setBlockSize (kBlockSize);
    bootloader.setCheckTimeMs (0); // the flash check is the device's waiting, not the link's work
    TimedBus bus (bootloader);
    BootloaderLink link (bus);

    Clock::duration total {}, inDevice {};
    for (auto _ : state)
    {
        if (link.connect() != LinkStatus::ok)
            state.SkipWithError ("connect failed");

        bus.spent = {};
        const auto start = Clock::now();
        const auto result = link.writeImage (*image);
        total += Clock::now() - start;
        inDevice += bus.spent;

        if (result != LinkStatus::ok)
            state.SkipWithError ("transfer failed");
    }

    const double reports = (double) state.iterations() * kReportsPerImage;
    state.counters["total_ns"] = std::chrono::duration<double, std::nano> (total).count() / reports;
    state.counters["device_ns"] = std::chrono::duration<double, std::nano> (inDevice).count() / reports;
    state.counters["link_ns"] = std::chrono::duration<double, std::nano> (total - inDevice).count() / reports;
}

void BareDeviceLink (benchmark::State& state)
{
    const auto image = fullImage();
    BareBus bus (image->checksum);
    BootloaderLink link (bus);

    Clock::duration total {};
    for (auto _ : state)
    {
        if (link.connect() != LinkStatus::ok)
            state.SkipWithError ("connect failed");

        const auto start = Clock::now();
        const auto result = link.writeImage (*image);
        total += Clock::now() - start;

        if (result != LinkStatus::ok)
            state.SkipWithError ("transfer failed");
    }

    const double reports = (double) state.iterations() * kReportsPerImage;
    state.counters["link_ns"] = std::chrono::duration<double, std::nano> (total).count() / reports;
}
} // namespace

BENCHMARK (EmulatedBootloader)->Unit (benchmark::kMillisecond);
BENCHMARK (BareDeviceLink)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
