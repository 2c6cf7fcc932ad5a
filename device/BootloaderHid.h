#pragma once

// The main-board bootloader as a USB HID device: what the program assumes of
// it, in one place. The program sends every command as a 65-byte feature
// report and every data report as a 65-byte output report, report ID 0 in
// front, and reads 64-byte input reports; that fits a device whose report
// descriptor declares unnumbered reports of 64 bytes each (Windows checks the
// lengths it is handed against the descriptor, Linux passes them on).
//
// The gadget Kelto on the real kernel (tests/kernel) presents exactly this.

#include <cstdint>

namespace kelto::device::bootloaderHid
{
constexpr uint16_t kVendorId = 0x16D0;
constexpr uint16_t kProductId = 0x0B80;
constexpr int kReportBytes = 64; // each of input, output and feature, no report ID

// Vendor-defined usage page, one application collection, three unnumbered
// 64-byte reports of opaque bytes.
constexpr uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,       // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,             // Usage (1)
    0xA1, 0x01,             // Collection (Application)
    0x15, 0x00,             //   Logical Minimum (0)
    0x26, 0xFF, 0x00,       //   Logical Maximum (255)
    0x75, 0x08,             //   Report Size (8 bits)
    0x95, kReportBytes,     //   Report Count (64)
    0x09, 0x01,             //   Usage (1)
    0x81, 0x02,             //   Input (Data, Variable, Absolute)
    0x95, kReportBytes,     //   Report Count (64)
    0x09, 0x01,             //   Usage (1)
    0x91, 0x02,             //   Output (Data, Variable, Absolute)
    0x95, kReportBytes,     //   Report Count (64)
    0x09, 0x01,             //   Usage (1)
    0xB1, 0x02,             //   Feature (Data, Variable, Absolute)
    0xC0                    // End Collection
};

// After "begin write" the bootloader erases its flash before it takes the
// first data report; the test bed plays these erase times (ms): none, one
// that Linux's 5 s control-transfer limit covers easily, and one close to it.
constexpr int kEraseTimesMs[] = { 0, 1500, 4000 };
} // namespace kelto::device::bootloaderHid
