#pragma once

#include <cstdint>

// USB identity of the Kelto's main-board bootloader.
constexpr uint16_t kBootloaderVendorId = 0x16D0;
constexpr uint16_t kBootloaderProductId = 0x0B80;
