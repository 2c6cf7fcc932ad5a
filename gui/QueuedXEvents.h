#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kelto
{
// Hands the X events that Xlib already holds to JUCE's event loop.
//
// JUCE reads the X connection only when poll() says its socket has something
// to read. Every Xlib call that waits for a reply reads whatever events came
// before that reply off the socket into Xlib's own queue, and JUCE makes such
// calls outside its event handler too: painting checks for the server's
// MIT-SHM completion events (XCheckTypedWindowEvent), moving a window to the
// front syncs, the tooltip asks where the mouse is. An event read that way sits
// in Xlib's queue with the socket empty, and is handled only when the server
// next sends something. A close request (WM_DELETE_WINDOW) that came while a
// new window painted its first frames was lost that way: nothing else came,
// the window stayed and the program ran on.
//
// While it exists, a timer looks at Xlib's queue (no round trip to the
// server) and, when events wait there, runs JUCE's own handler for the X
// connection, as a readable socket would. Elsewhere than X11 it does nothing.
class QueuedXEvents
{
public:
    static constexpr int kIntervalMs = 20;

    QueuedXEvents();
    ~QueuedXEvents();

    // Events waiting in Xlib's queue of JUCE's connection now.
    static int waiting();

private:
    struct Pump;
    std::unique_ptr<Pump> pump;
};
} // namespace kelto
