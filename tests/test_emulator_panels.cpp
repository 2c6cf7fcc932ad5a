// The emulated Kelto's control window: each panel shows what the emulated
// Kelto holds and what it refused. The device logic behind them is tested
// without a window (test_patch_memory, test_bootloader_link,
// test_voice_card_stream); these need the GUI modules.
#include "GuiTestSupport.h"
#include "emulator/panels/BootloaderPanel.h"
#include "emulator/panels/EmulatorControlWindow.h"
#include "emulator/panels/MidiPanel.h"
#include "emulator/panels/PatchMemoryPanel.h"
#include "link/KeltoIdentity.h"

#include <gtest/gtest.h>

#include <vector>

using kelto::emu::EmulatedKelto;
using Bytes = std::vector<uint8_t>;

namespace
{
juce::MidiMessage sysex (const Bytes& withFraming)
{
    return juce::MidiMessage::createSysExMessage (withFraming.data() + 1, (int) withFraming.size() - 2);
}
} // namespace

TEST (EmulatorPanels, PatchMemoryPanelListsEveryPatch)
{
    kelto::emu::PatchMemory memory { [] (const juce::MidiMessage&, int) {} };
    kelto::emu::PatchMemoryPanel panel (memory);
    EXPECT_EQ (panel.getList().getModel()->getNumRows(), 384);
    EXPECT_EQ (panel.getRowText (0), "A00  " + memory.getName (0, 0));
    EXPECT_EQ (panel.getRowText (383), "F63  " + memory.getName (5, 63));

    memory.setPatch (1, 2, "Renamed", {});
    memory.receive (sysex ({ 0xF0, 0x7D, 0x00, 0x7F, 0x56, 0x00, 0xF7 })); // bank 6: refused
    ASSERT_TRUE (kelto::test::runUntil ([&] { return panel.getSummary().contains ("refused: 1"); }));
    EXPECT_EQ (panel.getRowText (66), "B02  Renamed");
}

// The bootloader's panel shows what it did not accept, with its own settings,
// and its boxes set the bootloader.
TEST (EmulatorPanels, BootloaderPanelShowsViolationsAndSetsTheBootloader)
{
    EmulatedKelto kelto;
    auto& device = kelto.getBootloader();
    kelto.setMode (kelto::emu::Mode::updateMode);
    device.setBlockSize (256);
    auto handle = kelto.open (kBootloaderVendorId, kBootloaderProductId);
    ASSERT_NE (handle, nullptr);
    Bytes readInfoFirst (65, 0);
    readInfoFirst[1] = 0x05; // readInfo before hello
    ASSERT_EQ (handle->sendFeatureReport (readInfoFirst.data(), readInfoFirst.size()), 65);
    const auto violations = device.getViolations();
    ASSERT_EQ (violations.size(), 1);

    kelto::emu::BootloaderPanel panel (device);
    EXPECT_EQ (panel.getViolationsText(), violations[0]);
    EXPECT_TRUE (panel.getResultText().endsWith ("; 1 violation(s).")) << panel.getResultText();
    EXPECT_EQ ((int) panel.getBlockSizeBox().getValue(), 256);
    EXPECT_EQ ((int) panel.getCheckTimeBox().getValue(), device.getCheckTimeMs());
    panel.getCheckTimeBox().setValue (2500, juce::sendNotificationSync);
    EXPECT_EQ (device.getCheckTimeMs(), 2500);
}

// MIDI messages the Kelto refused show in the control window's own tab.
TEST (EmulatorPanels, MidiPanelShowsTheMessagesTheKeltoRefused)
{
    EmulatedKelto kelto;
    auto out = kelto.openOutput (0);
    ASSERT_NE (out, nullptr);
    const Bytes unknown { 0xF0, 0x7D, 0x00, 0x7F, 0x10, 0x00, 0xF7 };
    out->sendMessageNow (juce::MidiMessage (unknown.data(), (int) unknown.size()));
    ASSERT_EQ (kelto.getMidiViolations(), juce::StringArray ("message 1 (7 bytes): unknown kind byte 0x10"));

    kelto::emu::EmulatorControlWindow::Content controls (kelto);
    auto& tabs = controls.getPanels();
    auto* panel = dynamic_cast<kelto::emu::MidiPanel*> (tabs.getTabContentComponent (tabs.getTabNames().indexOf ("MIDI")));
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (panel->getSummary(), "Messages not accepted: 1");
    EXPECT_EQ (panel->getViolationsText(), "message 1 (7 bytes): unknown kind byte 0x10");
}
