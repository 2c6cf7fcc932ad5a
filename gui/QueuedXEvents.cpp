// Only in this file: Xlib's names, and JUCE's X11 classes with them. Set
// before JUCE's header is first read; it has no effect off X11.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "gui/QueuedXEvents.h"

#if JUCE_LINUX || JUCE_BSD
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace kelto
{
#if JUCE_LINUX || JUCE_BSD
namespace
{
::Display* juceDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}
} // namespace

int QueuedXEvents::waiting()
{
    auto* display = juceDisplay();
    if (display == nullptr)
        return 0;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    return juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready);
}

struct QueuedXEvents::Pump : private juce::Timer
{
    Pump() { startTimer (kIntervalMs); }
    ~Pump() override { stopTimer(); }

    void timerCallback() override
    {
        if (auto* display = juceDisplay(); display != nullptr && waiting() > 0)
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (juce::X11Symbols::getInstance()->xConnectionNumber (display));
    }
};
#else
int QueuedXEvents::waiting() { return 0; }

struct QueuedXEvents::Pump
{
};
#endif

QueuedXEvents::QueuedXEvents() : pump (std::make_unique<Pump>()) {}

QueuedXEvents::~QueuedXEvents() = default;
} // namespace kelto
