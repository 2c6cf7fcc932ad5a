// What the window does for the user beyond its buttons: folders remembered
// across runs, files dropped on it, Enter in the place boxes. A GUI on the
// emulated Kelto with the real message loop.
#include "gui/firmware/firmwarePage.h"
#include "gui/patch/patchPage.h"
#include "GuiTestSupport.h"
#include "HexText.h"

#include <gtest/gtest.h>

using kelto::emu::PatchMemory;
using kelto::test::runUntil;

namespace
{
const juce::String kBanner = "Vintrabel Kelto Firmware Update Utility v0.5\n\n";

class Comforts : public kelto::test::GuiTest
{
protected:
    Comforts()
    {
        kelto.getPatchMemory().setAnswerDelayMs (1);
        kelto.getPatchMemory().setDumpIntervalMs (0);
    }

    // A patch file for bank/slot in folder sub, made by the Kelto's own dump.
    juce::File writePatch (const juce::String& sub, const juce::String& name, int bank, int slot, const juce::String& patchName)
    {
        auto dir = folder.get().getChildFile (sub);
        dir.createDirectory();
        const auto dump = PatchMemory::makeDump (bank, slot, patchName, {});
        auto file = dir.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (dump.getData(), dump.getSize()));
        return file;
    }

    juce::File writeFirmware (const juce::String& sub, const juce::String& name)
    {
        std::vector<uint8_t> bytes { 'a', 'b', 'c', 'd' };
        bytes.resize (23);
        kelto::test::putHeader (bytes, 4, "KeltoMB2", 1, 2, 4, 64);
        auto dir = folder.get().getChildFile (sub);
        dir.createDirectory();
        auto file = dir.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText (juce::String (kelto::test::toHex (bytes))));
        return file;
    }

    void settle()
    {
        auto handled = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([handled] { *handled = true; });
        ASSERT_TRUE (runUntil ([handled] { return handled->load(); }));
    }

    patchPage& patches() { return gui->getPatchPage(); }
    firmwarePage& firmware() { return gui->getFirmwarePage(); }
};
} // namespace

// Each action's dialog opens where that action's dialog last ended, in the next run of the
// program too; an action never used yet, or whose folder has gone, opens where the system says.
TEST_F (Comforts, RememberedFoldersSurviveARestart)
{
    start();
    const auto patchFile = writePatch ("patches", "p.syx", 0, 5, "Pluck 1");
    const auto hexFile = writeFirmware ("firmware", "mb.hex");
    const auto restoreFolder = folder.get().getChildFile ("backup");
    restoreFolder.createDirectory();
    const auto goneFolder = folder.get().getChildFile ("gone");
    goneFolder.createDirectory();
    writePatch ("gone", "x.syx", 0, 1, "X");

    dialogs.answer (patchFile);
    patches().getLoadFileButton().triggerClick();
    dialogs.answer (hexFile);
    firmware().getOpenButton().triggerClick();
    dialogs.cancelNext(); // a cancelled dialog keeps nothing
    patches().getRestoreAllButton().triggerClick();
    dialogs.answer (goneFolder.getChildFile ("x.syx"));
    patches().getLoadFileButton().triggerClick();
    dialogs.answer (patchFile);
    patches().getLoadFileButton().triggerClick();
    settle();
    ASSERT_EQ (dialogs.requests.size(), 5u);
    EXPECT_EQ (dialogs.requests[0].startFolder, juce::File()); // nothing kept yet
    EXPECT_EQ (dialogs.requests[3].startFolder, patchFile.getParentDirectory());
    EXPECT_TRUE (settingsFolder.getFile ("KeltoUtil.settings").existsAsFile());

    // Another folder for restore, one that then goes away for a dump.
    dialogs.answer (restoreFolder);
    dialogs.answerConfirm (false);
    patches().getRestoreAllButton().triggerClick();
    settle();

    // A new run: a new GUI on the same settings file.
    start();
    dialogs.requests.clear();
    dialogs.cancelNext();
    patches().getLoadFileButton().triggerClick();
    dialogs.cancelNext();
    firmware().getOpenButton().triggerClick();
    dialogs.cancelNext();
    patches().getRestoreAllButton().triggerClick();
    settle();
    ASSERT_EQ (dialogs.requests.size(), 3u);
    EXPECT_EQ (dialogs.requests[0].startFolder, patchFile.getParentDirectory());
    EXPECT_EQ (dialogs.requests[1].startFolder, hexFile.getParentDirectory());
    EXPECT_EQ (dialogs.requests[2].startFolder, restoreFolder);

    // A kept folder that is no longer there is not offered.
    patchFile.getParentDirectory().deleteRecursively();
    dialogs.cancelNext();
    patches().getLoadFileButton().triggerClick();
    settle();
    EXPECT_EQ (dialogs.requests.back().startFolder, juce::File());

    // Save proposes its file in the folder Save last ended in.
    const auto saveFolder = folder.get().getChildFile ("saved");
    saveFolder.createDirectory();
    dialogs.answer (writePatch ("again", "q.syx", 2, 9, "Bass"));
    patches().getLoadFileButton().triggerClick();
    dialogs.answer (saveFolder.getChildFile ("first.syx"));
    patches().getSaveFileButton().triggerClick();
    dialogs.cancelNext();
    patches().getSaveFileButton().triggerClick();
    settle();
    EXPECT_EQ (dialogs.requests.back().kind, "save");
    EXPECT_EQ (dialogs.requests.back().proposedFile.getParentDirectory(), saveFolder);
}

// A dropped file goes to the page that takes it, as if chosen in that page's dialog; a
// dropped folder asks before Restore All sends anything.
TEST_F (Comforts, DroppedFilesReachThePageThatTakesThem)
{
    start();
    ASSERT_TRUE (runUntil ([&] { return gui->hasMidiOutput(); }));
    const auto hexFile = writeFirmware ("in", "dropped.hex");
    const auto patchFile = writePatch ("in", "dropped.syx", 3, 12, "Dropped Lead");
    const auto backup = folder.get().getChildFile ("backup");
    backup.createDirectory();
    writePatch ("backup", "A01.syx", 0, 1, "Restored One");
    writePatch ("backup", "A02.syx", 0, 2, "Restored Two");
    const auto nameBefore = kelto.getPatchMemory().getName (0, 1);

    EXPECT_TRUE (gui->isInterestedInFileDrag ({ hexFile.getFullPathName() }));
    EXPECT_TRUE (gui->isInterestedInFileDrag ({ backup.getFullPathName() }));
    EXPECT_FALSE (gui->isInterestedInFileDrag ({ folder.getFile ("notes.txt").getFullPathName() }));

    // The patch page in front, a .hex dropped: the firmware page opens it.
    gui->getTabs().setCurrentTabIndex (1);
    mark();
    gui->filesDropped ({ hexFile.getFullPathName() }, 10, 10);
    EXPECT_EQ (gui->getTabs().getCurrentTabIndex(), 0);
    EXPECT_TRUE (logged().startsWith ("Loading file dropped.hex\nKelto main board firmware v1.2 (CRC: 0x")) << logged();
    EXPECT_TRUE (firmware().isMainBoardImageLoaded());
    EXPECT_TRUE (dialogs.requests.empty());

    // A .syx: Load File's work on the patch page.
    mark();
    gui->filesDropped ({ patchFile.getFullPathName() }, 10, 10);
    EXPECT_EQ (gui->getTabs().getCurrentTabIndex(), 1);
    EXPECT_TRUE (logged().startsWith ("Loading file dropped.syx\nLoaded patch D12")) << logged();
    EXPECT_EQ (patches().getNameBox().getText().trimEnd(), "Dropped Lead");

    // A folder: Restore All asks first; no sends nothing.
    gui->getTabs().setCurrentTabIndex (0);
    dialogs.answerConfirm (false);
    mark();
    gui->filesDropped ({ backup.getFullPathName() }, 10, 10);
    EXPECT_EQ (gui->getTabs().getCurrentTabIndex(), 1);
    // Asked once what the two places hold has been read.
    ASSERT_TRUE (runUntil ([&] { return dialogs.questions.size() == 1u && logged().endsWith ("\n\n"); }, 10000)) << logged();
    EXPECT_EQ (dialogs.questions[0].title, "Restore All");
    EXPECT_EQ (dialogs.questions[0].okText, "Restore");
    EXPECT_TRUE (dialogs.questions[0].message.startsWith ("Restore from " + backup.getFullPathName() + "?\n\nIt overwrites 2 places"))
        << dialogs.questions[0].message;
    EXPECT_EQ (logged(), "Restore not started: nothing was sent.\n\n");
    kelto::test::runFor (100);
    EXPECT_EQ (kelto.getPatchMemory().getName (0, 1), nameBefore);

    // Yes: the restore runs as from the button, and the Kelto holds the folder's patches.
    dialogs.answerConfirm (true);
    gui->filesDropped ({ backup.getFullPathName() }, 10, 10);
    ASSERT_TRUE (runUntil ([&] { return console().endsWith ("Restoring 2 patches from backup...\n2 restored, 2 identical.\n\n"); }, 10000))
        << console();
    EXPECT_EQ (kelto.getPatchMemory().getName (0, 1).trimEnd(), "Restored One");
    EXPECT_EQ (kelto.getPatchMemory().getName (0, 2).trimEnd(), "Restored Two");

    // While an update runs nothing is taken.
    gui->updateInProgress = true;
    mark();
    gui->filesDropped ({ patchFile.getFullPathName() }, 10, 10);
    EXPECT_EQ (logged(), "Busy: nothing was taken from the drop.\n\n");
    gui->updateInProgress = false;

    // Two at once, or what no page takes: said, nothing taken.
    mark();
    gui->filesDropped ({ hexFile.getFullPathName(), patchFile.getFullPathName() }, 10, 10);
    EXPECT_EQ (logged(), "Drop one file or folder at a time; nothing was taken.\n\n");
    mark();
    gui->filesDropped ({ folder.getFile ("notes.txt").getFullPathName() }, 10, 10);
    EXPECT_EQ (logged(), "Not taken: notes.txt is not a .hex or .syx file or a folder.\n\n");
}

// Enter in Bank or Slot does what "Load from Synth" does; Enter in Name does not.
TEST_F (Comforts, EnterInBankOrSlotLoadsThatPatch)
{
    start();
    ASSERT_TRUE (runUntil ([&] { return gui->hasMidiOutput(); }));
    ASSERT_TRUE (show (1));
    kelto.getPatchMemory().setPatch (2, 7, "Enter Pad", {});

    auto& bank = patches().getBankBox();
    auto& slot = patches().getSlotBox();
    kelto::test::selectAll (bank);
    kelto::test::typeKeys (bank, "C");
    kelto::test::selectAll (slot);
    kelto::test::typeKeys (slot, "07");
    settle();

    mark();
    kelto::test::press (slot, juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Loaded patch"); })) << logged();
    EXPECT_TRUE (logged().startsWith ("Waiting for response...\nLoaded patch C07:Enter Pad")) << logged();
    EXPECT_EQ (patches().getNameBox().getText().trimEnd(), "Enter Pad");

    kelto.getPatchMemory().setPatch (2, 7, "Second Pad", {});
    mark();
    kelto::test::press (bank, juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Loaded patch"); })) << logged();
    EXPECT_EQ (patches().getNameBox().getText().trimEnd(), "Second Pad");

    mark();
    kelto::test::press (patches().getNameBox(), juce::KeyPress (juce::KeyPress::returnKey));
    kelto::test::runFor (100);
    EXPECT_EQ (logged(), "");
}

// "Save Log…" in the console's menu writes the whole console to the chosen file; a file
// that cannot be written is said, and the console keeps everything.
TEST_F (Comforts, SaveLogFromTheConsoleMenu)
{
    start();
    gui->logToConsole ("Line one\nLine two with \xc3\xa9\n\n");
    auto& console = gui->getConsole();

    const auto menu = console.makeMenu();
    bool found = false;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().itemID == ConsoleView::saveLogItem)
        {
            found = true;
            EXPECT_EQ (it.getItem().text, juce::String::fromUTF8 ("Save Log\xe2\x80\xa6"));
            EXPECT_TRUE (it.getItem().isEnabled);
        }
    EXPECT_TRUE (found);

    const auto target = folder.getFile ("log.txt");
    const auto text = console.getText();
    dialogs.answer (target);
    mark();
    console.menuItemChosen (ConsoleView::saveLogItem);
    ASSERT_EQ (dialogs.requests.size(), 1u);
    EXPECT_EQ (dialogs.requests[0].kind, "save");
    EXPECT_EQ (dialogs.requests[0].proposedFile.getFileName(), "KeltoUtil log.txt");
    juce::MemoryBlock written;
    ASSERT_TRUE (target.loadFileAsData (written));
    EXPECT_EQ (written.toString(), text);
    EXPECT_EQ (logged(), "Log saved to " + target.getFullPathName() + "\n\n");

    // Into a folder that does not exist: refused, said, nothing lost.
    const auto before = console.getText();
    dialogs.answer (folder.getFile ("missing").getChildFile ("log.txt"));
    mark();
    console.menuItemChosen (ConsoleView::saveLogItem);
    EXPECT_TRUE (logged().startsWith ("Error: ")) << logged();
    EXPECT_TRUE (console.getText().startsWith (before));
    EXPECT_FALSE (folder.getFile ("missing").exists());
}

// The main window stands where it stood when the program last closed.
TEST (ComfortsApp, WindowPositionSurvivesARestart)
{
    kelto::test::EmulatedSeams seams;
    juce::Point<int> placed;
    {
        kelto::test::EmulatedApp app (seams);
        app.initialise ({});
        auto* window = app.getMainWindow();
        ASSERT_NE (window, nullptr);
        placed = window->getPosition() + juce::Point<int> (-37, 41);
        window->setTopLeftPosition (placed);
        kelto::test::runFor (50);
        ASSERT_EQ (window->getPosition(), placed);
        app.shutdown();
    }
    {
        kelto::test::EmulatedApp app (seams);
        app.initialise ({});
        ASSERT_NE (app.getMainWindow(), nullptr);
        EXPECT_EQ (app.getMainWindow()->getPosition(), placed);
        app.shutdown();
    }
}
