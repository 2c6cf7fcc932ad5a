#pragma once

#include "platform/FileDialogs.h"
#include "platform/HidBus.h"
#include "platform/MidiPorts.h"
#include "platform/SleepInhibitor.h"

namespace kelto
{

// What the program talks to outside itself. The product passes the real
// implementations, the emulated edition and the tests pass the emulated Kelto's.
struct Seams
{
    MidiPorts& midi;
    HidBus& hid;
    FileDialogs& dialogs;
    // Where the window program keeps what it remembers; empty for the user's own
    // settings file.
    juce::File settingsFile {};
    // Where the patches the program overwrites on the Kelto are backed up;
    // empty for the user's own backup folder.
    juce::File backupRoot {};
    // Keeps the computer awake during long work; none asks nothing.
    SleepInhibitor* sleep = nullptr;
};

} // namespace kelto
