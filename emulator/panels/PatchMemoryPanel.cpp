/*
 * Puts a PatchMemory on screen as a list of patches, a text summary and a set of fault switches.
 * Controls write straight to the memory through their callbacks, and its change messages bring the
 * result back through refresh. The list keeps no copy of the names: it asks for each row's text
 * when it paints. A row number stands for bank and slot together, counted slot by slot through one
 * bank and then the next.
 */
#include "emulator/panels/PatchMemoryPanel.h"

namespace kelto::emu
{

PatchMemoryPanel::PatchMemoryPanel (PatchMemory& m) : memory (m)
{
    addAndMakeVisible (list);
    list.setRowHeight (18);

    addAndMakeVisible (summary);
    summary.setJustificationType (juce::Justification::centredLeft);

    addAndMakeVisible (invalidToggle);
    invalidToggle.onClick = [this] { memory.setAnswerInvalid (invalidToggle.getToggleState()); };

    addAndMakeVisible (unsolicitedDumpButton);
    unsolicitedDumpButton.onClick = [this]
    {
        // With no row selected getSelectedRow gives -1, which becomes row 0, so the button then
        // sends bank 0, slot 0.
        const int row = juce::jmax (0, list.getSelectedRow());
        memory.sendUnsolicitedDump (row / PatchMemory::kSlots, row % PatchMemory::kSlots);
    };

    addAndMakeVisible (unsolicitedOtherButton);
    unsolicitedOtherButton.onClick = [this] { memory.sendUnsolicitedOther(); };

    addAndMakeVisible (lateToggle);
    lateToggle.onClick = [this] { memory.setAnswerLate (lateToggle.getToggleState()); };

    for (auto* slider : { &dropEvery, &alterEvery })
    {
        addAndMakeVisible (*slider);
        // Whole numbers from 0 to 64, where 0 switches the fault off.
        slider->setRange (0, 64, 1);
        slider->setTextBoxStyle (juce::Slider::TextBoxLeft, false, 40, 20);
    }
    dropEvery.onValueChange = [this] { memory.setDropEveryNth ((int) dropEvery.getValue()); };
    alterEvery.onValueChange = [this] { memory.setAlterEveryNth ((int) alterEvery.getValue()); };
    addAndMakeVisible (dropLabel);
    addAndMakeVisible (alterLabel);

    addAndMakeVisible (clearButton);
    clearButton.onClick = [this] { memory.clearAllPatches(); };
    addAndMakeVisible (factoryButton);
    factoryButton.onClick = [this] { memory.restoreFactoryPatches(); };

    // Registered after the callbacks are set and removed in the destructor, so the memory is not
    // left with a pointer to a deleted panel.
    memory.addChangeListener (this);
    setSize (500, 440);
    refresh();
}

PatchMemoryPanel::~PatchMemoryPanel()
{
    memory.removeChangeListener (this);
}

void PatchMemoryPanel::resized()
{
    // Strips are cut from the top, then the summary from the bottom, and the list takes the rest.
    // At 500 by 440 the margins leave a height of 432; the controls use 156 and the summary 56, so
    // the list gets 220, about twelve rows of 18.
    auto area = getLocalBounds().reduced (4);
    invalidToggle.setBounds (area.removeFromTop (24));
    auto row = area.removeFromTop (28);
    // Half of the row is cut off here, and the second button takes what remains, so an odd width
    // loses no pixel.
    unsolicitedDumpButton.setBounds (row.removeFromLeft (row.getWidth() / 2).reduced (2));
    unsolicitedOtherButton.setBounds (row.reduced (2));
    lateToggle.setBounds (area.removeFromTop (24));
    for (auto pair : { std::make_pair (&dropLabel, &dropEvery), std::make_pair (&alterLabel, &alterEvery) })
    {
        auto line = area.removeFromTop (26);
        pair.second->setBounds (line.removeFromRight (120).reduced (1));
        pair.first->setBounds (line);
    }
    row = area.removeFromTop (28);
    clearButton.setBounds (row.removeFromLeft (row.getWidth() / 2).reduced (2));
    factoryButton.setBounds (row.reduced (2));
    summary.setBounds (area.removeFromBottom (56));
    list.setBounds (area);
}

// Splits the row the same way as the unasked dump does: row kSlots is bank 1, slot 0 and reads
// "B00" before the name. The slot is padded to two digits so that names line up in the monospaced
// font.
juce::String PatchMemoryPanel::getRowText (int row) const
{
    const int bank = row / PatchMemory::kSlots;
    const int slot = row % PatchMemory::kSlots;
    return juce::String::charToString ((juce::juce_wchar) ('A' + bank)) + juce::String (slot).paddedLeft ('0', 2)
           + "  " + memory.getName (bank, slot);
}

int PatchMemoryPanel::getNumRows()
{
    return PatchMemory::kBanks * PatchMemory::kSlots;
}

void PatchMemoryPanel::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    if (selected)
        g.fillAll (findColour (juce::TextEditor::highlightColourId));

    g.setColour (findColour (juce::Label::textColourId));
    g.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 14.0f, juce::Font::plain));
    g.drawText (getRowText (row), 6, 0, width - 12, height, juce::Justification::centredLeft, true);
}

void PatchMemoryPanel::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refresh();
}

void PatchMemoryPanel::refresh()
{
    // The controls are set without notification; otherwise their callbacks would write the values
    // just read back into the memory.
    invalidToggle.setToggleState (memory.getAnswerInvalid(), juce::dontSendNotification);
    lateToggle.setToggleState (memory.getAnswerLate(), juce::dontSendNotification);
    dropEvery.setValue (memory.getDropEveryNth(), juce::dontSendNotification);
    alterEvery.setValue (memory.getAlterEveryNth(), juce::dontSendNotification);

    const auto rejected = memory.getRejected();
    juce::String text;
    text << "Requests answered: " << memory.getRequestsAnswered() << "   dumps sent: " << memory.getDumpsSent()
         << "   stored: " << memory.getDumpsStored() << "   refused: " << rejected.size();
    // The fault counts get a line of their own once either is above zero, so the summary runs to
    // three lines at most, counting the last refusal.
    if (memory.getDumpsDropped() > 0 || memory.getDumpsAltered() > 0)
        text << "\nNot stored (fault): " << memory.getDumpsDropped() << "   stored changed (fault): " << memory.getDumpsAltered();
    if (! rejected.isEmpty())
        text << "\nLast refused: " << rejected[rejected.size() - 1];
    summary.setText (text, juce::dontSendNotification);

    list.updateContent();
    // A changed name leaves the row count as it was, so the visible rows are repainted explicitly.
    list.repaint();
}

} // namespace kelto::emu
