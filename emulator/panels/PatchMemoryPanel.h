/*
 * Declares a panel that is at once the view of a PatchMemory, the model of its own list box and a
 * listener to the memory's changes. The two callback roles are inherited privately, so outside
 * code reaches the panel through its few public accessors and the list box and the memory through
 * their base class pointers.
 */
#pragma once

#include "emulator/PatchMemory.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto::emu
{

// The emulated Kelto's patch banks in the control window: every bank, slot
// and name, what it has answered, stored and refused, and its patch faults.
class PatchMemoryPanel : public juce::Component,
                         private juce::ListBoxModel,
                         private juce::ChangeListener
{
public:
    explicit PatchMemoryPanel (PatchMemory& memory);
    ~PatchMemoryPanel() override;

    void resized() override;

    // "A05  Sync Lead 1" for row 5.
    juce::String getRowText (int row) const;
    // The accessors below hand out the live controls, not copies: a value set with notification
    // runs the panel's callback and reaches the memory.
    juce::ListBox& getList() { return list; }
    juce::String getSummary() const { return summary.getText(); }
    juce::ToggleButton& getLateToggle() { return lateToggle; }
    juce::Slider& getDropEvery() { return dropEvery; }
    juce::Slider& getAlterEvery() { return alterEvery; }

private:
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void refresh();

    // Held by reference and used again in the destructor to unregister, so the memory must outlive
    // the panel.
    PatchMemory& memory;
    // The panel passes itself as the model; its ListBoxModel base is already constructed when the
    // members are.
    juce::ListBox list { "patches", this };
    juce::Label summary;
    juce::ToggleButton invalidToggle { "Answer with something that is not a valid dump" };
    juce::TextButton unsolicitedDumpButton { "Send selected patch unasked" };
    juce::TextButton unsolicitedOtherButton { "Send other SysEx unasked" };
    juce::ToggleButton lateToggle { "Answer requests late" };
    juce::Label dropLabel { {}, "Don't store every Nth dump (0: off)" };
    juce::Slider dropEvery { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::Label alterLabel { {}, "Change a byte of every Nth stored (0: off)" };
    juce::Slider alterEvery { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::TextButton clearButton { "Clear all patches" };
    juce::TextButton factoryButton { "Factory patches" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchMemoryPanel)
};

} // namespace kelto::emu
