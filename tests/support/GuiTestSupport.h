#pragma once

// Helpers for the GUI tests, on top of TestSupport.h: the window system.

#include "TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <vector>

namespace kelto::test
{

#if JUCE_LINUX
// A JUCE application installs its own X error handler; a test program is not
// one, so without this a bare X server (no window manager, hence no WM_STATE
// atom) would end the process on the first property query of a new window.
void ignoreXErrors();

// What the X server shows of a window right now, as 0xRRGGBB per pixel, row
// by row; empty when it cannot be read. On a server without a compositor this
// is exactly what the user sees, stale areas included.
std::vector<uint32_t> grabWindowPixels (unsigned long window, int width, int height);
#endif

} // namespace kelto::test
