#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto
{
// Asks the windows under a progress window that has just been hidden to paint
// the area it covered. Deleting the window straight after hiding it (as the
// updaters do in threadComplete) makes JUCE's X11 code sync with the server,
// which pulls the Expose events for that area into Xlib's queue; the event
// loop only looks there when the connection next has something to read, so
// without this the old window stays on screen until some other event comes.
void repaintBehind (juce::Component& hiddenWindow);

// JUCE's Windows windows hand their repaints to the system on each vertical
// blank of the display, which a thread waits for through DXGI. Where that wait
// is not available (Wine does not implement IDXGIOutput::WaitForVBlank; some
// remote and virtual displays have no output for the window's monitor) no
// vertical blank ever comes, and a window never paints again after it first
// shows: the status line, the progress bars and the console stay as they were.
//
// This listens for the vertical blanks of every window and, while none come,
// hands each window's pending repaints to the system itself, about as often as
// a display would. While they come it does nothing.
class RepaintFallback : private juce::Timer,
                        private juce::ComponentPeer::VBlankListener
{
public:
    static constexpr int kTickMs = 16;
    // Longer than a few frames of the slowest display, so that a working
    // display is never taken over.
    static constexpr double kSilenceMs = 100.0;

    RepaintFallback();
    ~RepaintFallback() override;

    // True while the windows are repainted by this rather than by the display.
    bool isStandingIn() const noexcept { return standingIn; }

private:
    void timerCallback() override;
    void onVBlank() override;

    double lastVBlankMs;
    bool standingIn = false;

    JUCE_DECLARE_NON_COPYABLE (RepaintFallback)
};
} // namespace kelto
