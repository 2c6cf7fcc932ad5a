#pragma once

#include <cstdint>

// USB identity of the Kelto's main-board bootloader.
constexpr uint16_t kBootloaderVendorId = 0x16D0;
constexpr uint16_t kBootloaderProductId = 0x0B80;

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
