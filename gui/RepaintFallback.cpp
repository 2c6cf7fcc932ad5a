#include "gui/RepaintFallback.h"

namespace kelto
{
void repaintBehind (juce::Component& hiddenWindow)
{
    const auto area = hiddenWindow.getScreenBounds();
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window != &hiddenWindow && window->isVisible())
            window->repaint (window->getLocalArea (nullptr, area));
}

//==============================================================================
RepaintFallback::RepaintFallback() : lastVBlankMs (juce::Time::getMillisecondCounterHiRes())
{
    startTimer (kTickMs);
}

RepaintFallback::~RepaintFallback()
{
    stopTimer();
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        juce::ComponentPeer::getPeer (i)->removeVBlankListener (this);
}

void RepaintFallback::onVBlank()
{
    lastVBlankMs = juce::Time::getMillisecondCounterHiRes();
}

void RepaintFallback::timerCallback()
{
    // Windows come and go (dialogs, the progress windows); adding a listener a
    // window already has does nothing, and a closed window takes its list with it.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        juce::ComponentPeer::getPeer (i)->addVBlankListener (this);

    standingIn = juce::Time::getMillisecondCounterHiRes() - lastVBlankMs > kSilenceMs;
    if (! standingIn)
        return;

    // Painting can open or close a window, so the list is read afresh each time.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        juce::ComponentPeer::getPeer (i)->performAnyPendingRepaintsNow();
}
} // namespace kelto
