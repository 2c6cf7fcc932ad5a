#pragma once

#include "gui/RealFileDialogs.h"
#include "platform/RealSeams.h"
#include "platform/Seams.h"

namespace kelto
{

// The three real seams together, as the product executable uses them. It
// lives in the GUI layer because the file dialogs need the GUI module, which
// the core (and keltoutil, which needs no dialogs) never links.
struct RealPlatform
{
    RealMidiPorts midi;
    RealHidBus hid;
    RealFileDialogs dialogs;
    std::unique_ptr<SleepInhibitor> sleep = makeSystemSleepInhibitor();

    Seams seams() { return { midi, hid, dialogs, {}, {}, sleep.get() }; }
};

} // namespace kelto
