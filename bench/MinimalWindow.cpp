// The floor for start-up time and memory: the smallest JUCE program with the
// same kind of window as KeltoUtil, built from the same JUCE in the same build.
// It draws one line of text, as any window a person reads does: JUCE's first
// use of a font (scanning the installed fonts) belongs to the floor.
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
class Content : public juce::Component
{
public:
    Content() { setSize (600, 376); }
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xFF073642));
        g.setColour (juce::Colours::white);
        g.setFont (15.0f);
        g.drawText ("Minimal window", 8, 8, 300, 24, juce::Justification::centredLeft);
    }
};

class MinimalApp : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "MinimalWindow"; }
    const juce::String getApplicationVersion() override { return "1"; }

    void initialise (const juce::String&) override
    {
        window = std::make_unique<juce::DocumentWindow> ("MinimalWindow", juce::Colours::lightgrey,
                                                         juce::DocumentWindow::allButtons, true);
        window->setUsingNativeTitleBar (true);
        window->setContentOwned (new Content(), true);
        window->centreWithSize (window->getWidth(), window->getHeight());
        window->setVisible (true);
    }

    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<juce::DocumentWindow> window;
};
} // namespace

START_JUCE_APPLICATION (MinimalApp)
