#pragma once

#include "device/BootloaderHid.h"

#include <cstdint>

// How the program knows a Kelto when it looks for one.

// USB identity of the Kelto's main-board bootloader, as the device declares it.
constexpr uint16_t kBootloaderVendorId = kelto::device::bootloaderHid::kVendorId;
constexpr uint16_t kBootloaderProductId = kelto::device::bootloaderHid::kProductId;

// A MIDI port belongs to the Kelto when its name contains this (case matters).
constexpr const char* kKeltoPortWord = "Kelto";

// What the status line says, by what detection found.
namespace statusText
{
constexpr const char* connected = "Kelto Connected";
constexpr const char* bootloaderConnected = "Kelto Bootloader Connected";
constexpr const char* noDevice = "No Device Detected";
// The Kelto is there but the system would not connect the program to its MIDI
// input: another program holds it.
constexpr const char* keltoInputInUse = "Kelto MIDI Input in Use by Another Program";
} // namespace statusText
