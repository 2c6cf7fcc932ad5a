// The patch page driven as a user would: keys typed into its boxes, its
// buttons clicked, the emulated Kelto answering over MIDI from its own thread,
// the real message loop running in between.
#include "archive/PatchArchive.h"
#include "gui/RealFileDialogs.h"
#include "gui/patch/patchPage.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "patch/PatchBackup.h"
#include "patch/PatchLibrary.h"
#include "patch/PatchTexts.h"
#include "GuiTestSupport.h"
#include "journal/Journal.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <vector>

using kelto::test::press;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::selectAll;
using kelto::test::TempFolder;

namespace
{
using Bytes = std::vector<juce::uint8>;
using kelto::emu::PatchMemory;

Bytes toBytes (const juce::MemoryBlock& block)
{
    const auto* d = static_cast<const juce::uint8*> (block.getData());
    return Bytes (d, d + block.getSize());
}

Bytes toBytes (const juce::MidiMessage& m)
{
    return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
}

Bytes fileBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        return {};
    return toBytes (block);
}

juce::String loadedLine (int bank, int slot, const juce::String& name)
{
    return "Loaded patch " + bankText (bank) + slotText (slot) + ":" + name + "\n\n";
}

class PatchPageFlow : public kelto::test::GuiTest
{
protected:
    PatchPageFlow()
    {
        memory().setAnswerDelayMs (1);
        memory().setDumpIntervalMs (0);
    }

    void start (kelto::emu::Mode mode = kelto::emu::Mode::running)
    {
        kelto.setMode (mode);
        GuiTest::start();
        show (1);
        mark();
    }

    PatchMemory& memory() { return kelto.getPatchMemory(); }
    patchPage& page() { return gui->getPatchPage(); }

    // Until everything under way has arrived: the messages posted to the loop
    // so far (clicks, text-change notifications) have been handled, the
    // Kelto's answers to them have been delivered, and those in turn handled.
    void settle()
    {
        for (int round = 0; round < 2; ++round)
        {
            handlePosted();
            ASSERT_TRUE (kelto.waitUntilDelivered()) << "the emulated Kelto is still sending";
        }
        handlePosted();
    }

    // Runs the loop until a message posted now has been handled, and with it
    // everything posted before it.
    static void handlePosted()
    {
        auto handled = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([handled] { *handled = true; });
        ASSERT_TRUE (runUntil ([handled] { return handled->load(); }));
    }

    void click (juce::Button& button)
    {
        button.triggerClick();
        settle();
    }

    // Keys into a box, and everything they set off.
    void type (juce::TextEditor& box, const juce::String& keys)
    {
        kelto::test::typeKeys (box, keys);
        settle();
    }

    void retype (juce::TextEditor& box, const juce::String& keys)
    {
        selectAll (box);
        type (box, keys);
    }

    void erase (juce::TextEditor& box)
    {
        selectAll (box);
        press (box, juce::KeyPress (juce::KeyPress::backspaceKey));
        settle();
    }

    // "Send to Synth" to its end: the place's patch read, the question (from
    // the scripted dialogs) answered, the backup written, the dump sent.
    void sendToSynth()
    {
        click (page().getSendToSynthButton());
        ASSERT_TRUE (runUntil ([this] { return ! page().isSending(); }, 10000));
        settle();
    }

    // The backup folders Send to Synth made, newest first.
    juce::Array<juce::File> backups() const { return patchBackup::list (backupRoot()); }

    // Fetches bank/slot by typing them and clicking "Load from Synth".
    void fetch (const juce::String& bank, const juce::String& slot)
    {
        retype (page().getBankBox(), bank);
        retype (page().getSlotBox(), slot);
        click (page().getLoadFromSynthButton());
    }

    std::vector<Bytes> sentToKelto() const
    {
        std::vector<Bytes> result;
        for (const auto& m : kelto.getReceivedByDevice())
            result.push_back (toBytes (m.message));
        return result;
    }

    int filesIn (const juce::File& folder) const
    {
        return folder.getNumberOfChildFiles (juce::File::findFiles, "*");
    }

    juce::String boxes() { return page().getBankBox().getText() + "|" + page().getSlotBox().getText() + "|" + page().getNameBox().getText(); }

};
} // namespace

//==============================================================================
TEST_F (PatchPageFlow, StartsWithOnlyLoadFileAndDumpAllEnabled)
{
    start();
    EXPECT_TRUE (page().getLoadFileButton().isEnabled());
    EXPECT_TRUE (page().getDumpAllButton().isEnabled());
    EXPECT_FALSE (page().getLoadFromSynthButton().isEnabled());
    EXPECT_FALSE (page().getSendToSynthButton().isEnabled());
    EXPECT_FALSE (page().getSaveFileButton().isEnabled());
    EXPECT_EQ (page().getRequestMode(), patchPage::singleRequest);
    EXPECT_EQ (page().getBankBox().getName(), "patchBankBox");
    EXPECT_EQ (page().getSlotBox().getName(), "patchSlotBox");
    EXPECT_EQ (page().getNameBox().getName(), "patchNameBox");
    EXPECT_EQ (page().getDumpAllButton().getName(), "getAllButton");
    // The page's twelve controls and the library's button, which overlaps none
    // of them and stays inside the page's visible area.
    EXPECT_EQ (page().getNumChildComponents(), 13);
    const auto library = page().getLibraryButton().getBounds();
    EXPECT_TRUE (juce::Rectangle<int> (0, 0, 608, 104).contains (library)) << library.toString();
    for (auto* child : page().getChildren())
        if (child != &page().getLibraryButton())
            EXPECT_FALSE (child->getBounds().intersects (library)) << child->getName();
    EXPECT_EQ (page().getDumpAllButton().getBounds(), juce::Rectangle<int> (442, 12, 76, 32));
    EXPECT_EQ (page().getSlotBox().getBounds(), juce::Rectangle<int> (144, 16, 48, 24));
}

TEST_F (PatchPageFlow, TypingIntoTheBoxesRewritesTheStoredDump)
{
    start();
    auto& bank = page().getBankBox();
    auto& slot = page().getSlotBox();

    type (bank, "x");
    EXPECT_EQ (bank.getText(), ""); // not a bank letter
    type (bank, "c");
    EXPECT_EQ (bank.getText(), "C");
    EXPECT_EQ ((juce::uint8) page().getPatch().message[4], 0x42);
    EXPECT_FALSE (page().getLoadFromSynthButton().isEnabled());

    type (slot, "7");
    EXPECT_TRUE (page().getLoadFromSynthButton().isEnabled());
    EXPECT_EQ ((juce::uint8) page().getPatch().message[5], 7);
    mark();
    type (slot, "0");
    // 70 is beyond the last slot: said, and the dump keeps slot 7 rather than becoming 00.
    EXPECT_EQ (slot.getText(), "70");
    EXPECT_EQ (logged(), "Slot 70 is not a slot of the Kelto: type a number from 0 to 63.\n\n");
    EXPECT_EQ ((juce::uint8) page().getPatch().message[5], 7);
    type (slot, "9");
    EXPECT_EQ (slot.getText(), "70"); // at most two digits

    retype (slot, "42");
    EXPECT_EQ ((juce::uint8) page().getPatch().message[5], 42);

    erase (bank);
    EXPECT_FALSE (page().getLoadFromSynthButton().isEnabled());
}

// The whole round: fetch C12, rename it and move it to E40 by typing, send it
// back, and find it in the Kelto's memory with its body intact.
TEST_F (PatchPageFlow, FetchRenameMoveAndSendBack)
{
    start();
    const auto originalName = memory().getName (2, 12);
    const auto originalParameters = memory().getParameters (2, 12);
    const auto originalTarget = memory().getDump (4, 40);

    type (page().getBankBox(), "c");
    type (page().getSlotBox(), "12");
    kelto.clearTraffic();
    click (page().getLoadFromSynthButton());

    EXPECT_EQ (sentToKelto(), (std::vector<Bytes> { { 0xF0, 0x7D, 0x00, 0x7F, 0x52, 0x0C, 0xF7 } }));
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Loaded"); }));
    settle();
    EXPECT_EQ (logged(), "Waiting for response...\n" + loadedLine (2, 12, originalName));
    EXPECT_EQ (boxes(), "C|12|" + originalName);
    EXPECT_TRUE (page().getSendToSynthButton().isEnabled());
    EXPECT_TRUE (page().getSaveFileButton().isEnabled());
    EXPECT_EQ (page().getPatch().message.getSize(), (size_t) PatchMemory::kDumpSize);

    retype (page().getNameBox(), "Moved Pad");
    retype (page().getBankBox(), "e");
    retype (page().getSlotBox(), "40");
    EXPECT_EQ (boxes(), "E|40|Moved Pad");

    mark();
    kelto.clearTraffic();
    const auto oldTargetName = memory().getName (4, 40);
    sendToSynth();
    // E40 held another patch: read first, asked about, backed up, then overwritten.
    ASSERT_EQ (backups().size(), 1);
    EXPECT_EQ (logged(), "Sending...\nBacked up E40 " + oldTargetName.trimEnd() + " in " + backups()[0].getFullPathName() + "\nComplete.\n\n");
    ASSERT_EQ (dialogs.questions.size(), 1u);
    // The request for what E40 held, the dump, and the request that reads it back.
    ASSERT_EQ (sentToKelto().size(), 3u);
    EXPECT_EQ (sentToKelto()[0], (Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x54, 40, 0xF7 }));
    EXPECT_EQ (sentToKelto()[1].size(), (size_t) PatchMemory::kDumpSize);
    EXPECT_EQ (sentToKelto()[2], sentToKelto()[0]);

    EXPECT_TRUE (memory().getRejected().isEmpty()) << memory().getRejected().joinIntoString ("; ");
    EXPECT_EQ (memory().getName (4, 40), "Moved Pad       ");
    EXPECT_EQ (memory().getParameters (4, 40), originalParameters);
    EXPECT_NE (memory().getDump (4, 40), originalTarget);
    EXPECT_EQ (memory().getName (2, 12), originalName); // the source stays as it was
}

TEST_F (PatchPageFlow, LoadAndSaveFiles)
{
    TempFolder folder;
    folder.get().setAsCurrentWorkingDirectory();
    start();

    // A 39-byte dump whose name fills all 16 characters, so showing it rewrites nothing.
    auto dump = toBytes (PatchMemory::makeDump (1, 7, "Thirty-Nine Byte", {}));
    dump.resize (39);
    dump[38] = 0xF7;
    const auto source = folder.getFile ("source.syx");
    ASSERT_TRUE (source.replaceWithData (dump.data(), dump.size()));

    dialogs.answer (source);
    click (page().getLoadFileButton());
    EXPECT_EQ (dialogs.requests.back().kind, "open");
    EXPECT_EQ (dialogs.requests.back().title, "Open...");
    EXPECT_EQ (dialogs.requests.back().patterns, "*.syx");
    EXPECT_EQ (logged(), "Loading file source.syx\n" + loadedLine (1, 7, "Thirty-Nine Byte"));
    EXPECT_EQ (boxes(), "B|07|Thirty-Nine Byte");
    EXPECT_TRUE (page().getSaveFileButton().isEnabled());

    // Save proposes the record's own name in the working directory; 39 bytes stay 39.
    const auto target = folder.getFile ("saved.syx");
    dialogs.answer (target);
    mark();
    click (page().getSaveFileButton());
    EXPECT_EQ (dialogs.requests.back().kind, "save");
    EXPECT_EQ (dialogs.requests.back().title, "Save...");
    EXPECT_EQ (dialogs.requests.back().patterns, "*.syx");
    EXPECT_EQ (dialogs.requests.back().proposedFile, folder.getFile ("B07 Thirty-Nine Byte.syx"));
    EXPECT_EQ (fileBytes (target), dump);
    EXPECT_EQ (logged(), "Saved B07 Thirty-Nine Byte in " + target.getFullPathName() + "\n\n");

    // Renamed and moved: the proposal is the patch as it will be written, its
    // name without the blanks the Kelto pads it with; so is what is said.
    retype (page().getNameBox(), "Renamed");
    retype (page().getSlotBox(), "9");
    dialogs.answer (target);
    mark();
    click (page().getSaveFileButton());
    EXPECT_EQ (dialogs.requests.back().proposedFile.getFileName(), "B09 Renamed.syx");
    EXPECT_EQ (logged(), "Saved B09 Renamed in " + target.getFullPathName() + "\n\n");
    patchData reread;
    ASSERT_EQ (reread.loadFromFile (target), patchLoaded);
    EXPECT_EQ (reread.name, "Renamed         ");
    EXPECT_EQ (reread.slot, 9);
    EXPECT_EQ (target.getSize(), 39);

    // A cancelled save writes nothing.
    const auto before = dialogs.requests.size();
    dialogs.cancelNext();
    click (page().getSaveFileButton());
    EXPECT_EQ (dialogs.requests.size(), before + 1);
    EXPECT_EQ (filesIn (folder.get()), 2);
}

TEST_F (PatchPageFlow, FilesThatCannotBeLoaded)
{
    TempFolder folder;
    start();

    dialogs.answer (folder.getFile ("good.syx"));
    const auto good = toBytes (PatchMemory::makeFactoryDump (3, 3));
    ASSERT_TRUE (folder.getFile ("good.syx").replaceWithData (good.data(), good.size()));
    click (page().getLoadFileButton());
    settle();
    const auto shown = boxes();

    struct Case
    {
        juce::File file;
        juce::String expected;
    };
    const juce::String kNotADumpStart = "It does not begin as a patch dump does (F0 7D 00 7F 4x).\n\n";
    ASSERT_TRUE (folder.getFile ("empty.syx").create());
    ASSERT_TRUE (folder.getFile ("notes.syx").replaceWithText ("F0 7D 00 7F 40 00 ... as text"));
    const Case cases[] = {
        { folder.getFile ("missing.syx"), "Loading file missing.syx\nError: Could not open file missing.syx\nIt does not exist.\n\n" },
        { folder.get(), "Loading file " + folder.get().getFileName() + "\nError: Could not open file " + folder.get().getFileName()
                            + "\nIt is a folder, not a file.\n\n" },
        { folder.getFile ("empty.syx"), "Loading file empty.syx\nempty.syx is not a valid patch file.\n" + kNotADumpStart },
        { folder.getFile ("notes.syx"), "Loading file notes.syx\nnotes.syx is not a valid patch file.\n" + kNotADumpStart },
    };

    for (const auto& c : cases)
    {
        // Each failure follows a good load, so the buttons have something to lose.
        dialogs.answer (folder.getFile ("good.syx"));
        click (page().getLoadFileButton());
        ASSERT_TRUE (page().getSendToSynthButton().isEnabled());

        mark();
        dialogs.answer (c.file);
        click (page().getLoadFileButton());
        EXPECT_EQ (logged(), c.expected);
        EXPECT_FALSE (page().getSendToSynthButton().isEnabled());
        EXPECT_FALSE (page().getSaveFileButton().isEnabled());
        EXPECT_EQ (boxes(), shown);
        // Loaded again with the same texts in the boxes: the record is the file, byte for byte.
        EXPECT_EQ (toBytes (page().getPatch().message), good);
    }

    // A cancelled open logs nothing and changes nothing.
    mark();
    dialogs.cancelNext();
    click (page().getLoadFileButton());
    EXPECT_EQ (logged(), "");
}

TEST_F (PatchPageFlow, DumpAllWritesEveryPatchIntoTheChosenFolder)
{
    TempFolder folder;
    start();

    dialogs.answer (folder.get());
    kelto.clearTraffic();
    click (page().getDumpAllButton());
    EXPECT_EQ (dialogs.requests.back().kind, "folderToWrite");
    EXPECT_EQ (dialogs.requests.back().title, juce::String (juce::CharPointer_UTF8 ("Dump All into\xe2\x80\xa6")));
    EXPECT_EQ (dialogs.requests.back().okText, "Dump All Here");
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), folder.get());
    EXPECT_EQ (sentToKelto(), (std::vector<Bytes> { { 0xF0, 0x7D, 0x00, 0x7F, 0x5F, 0x7F, 0xF7 } }));
    EXPECT_EQ (page().getRequestMode(), patchPage::allRequest);

    const int total = PatchMemory::kBanks * PatchMemory::kSlots;
    ASSERT_TRUE (runUntil ([&] { return filesIn (folder.get()) == total; }, 20000)) << filesIn (folder.get());
    settle();

    juce::String expected = "Waiting for response...\n";
    for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
        for (int slot = 0; slot < PatchMemory::kSlots; ++slot)
        {
            const auto name = memory().getName (bank, slot);
            expected << bankText (bank) << slotText (slot) << " " << name << "\n\n";
            const auto file = folder.getFile (bankText (bank) + slotText (slot) + " " + name + ".syx");
            ASSERT_EQ (fileBytes (file), toBytes (memory().getDump (bank, slot))) << file.getFileName();
        }
    EXPECT_EQ (logged(), expected);

    // The boxes, the record under them and the buttons are left alone; Save
    // File now proposes the dump folder.
    EXPECT_EQ (boxes(), "||");
    EXPECT_FALSE (page().getSaveFileButton().isEnabled());
    EXPECT_EQ (page().getPatch().message, patchData().message);
    TempFolder elsewhere;
    const auto dump = toBytes (PatchMemory::makeFactoryDump (2, 2));
    ASSERT_TRUE (elsewhere.getFile ("p.syx").replaceWithData (dump.data(), dump.size()));
    dialogs.answer (elsewhere.getFile ("p.syx"));
    click (page().getLoadFileButton());
    ASSERT_TRUE (page().getSaveFileButton().isEnabled());
    dialogs.cancelNext();
    click (page().getSaveFileButton());
    EXPECT_EQ (dialogs.requests.back().proposedFile.getParentDirectory(), folder.get());
}

// A cancelled folder dialog means no Dump All: nothing is asked for, and the
// working folder (the home folder when started from a menu) gets no file.
TEST_F (PatchPageFlow, DumpAllWithTheFolderDialogCancelledRequestsAndWritesNothing)
{
    TempFolder folder;
    folder.get().setAsCurrentWorkingDirectory();
    start();

    dialogs.cancelNext();
    kelto.clearTraffic();
    mark();
    click (page().getDumpAllButton());
    runFor (500);
    EXPECT_TRUE (sentToKelto().empty());
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), folder.get());
    EXPECT_EQ (filesIn (folder.get()), 0);
    EXPECT_EQ (logged(), "");
    EXPECT_EQ (page().getRequestMode(), patchPage::singleRequest);
}

// In mode 1 the same bank, slot and name twice leave one file: the later dump.
// Invalid answers in mode 1 leave no trace at all.
TEST_F (PatchPageFlow, DumpAllTakesLaterDumpsAndIgnoresInvalidOnes)
{
    TempFolder folder;
    start();

    memory().setAnswerInvalid (true);
    page().getDumpAllOptions().quietMs = 60000; // still running while the later dumps come
    dialogs.answer (folder.get());
    click (page().getDumpAllButton());
    ASSERT_TRUE (kelto.waitUntilDelivered());
    settle();
    EXPECT_EQ (memory().getDumpsSent(), PatchMemory::kBanks * PatchMemory::kSlots);
    EXPECT_EQ (logged(), "Waiting for response...\n");
    EXPECT_EQ (filesIn (folder.get()), 0);
    EXPECT_EQ (boxes(), "||");

    memory().setAnswerInvalid (false);
    const auto name = memory().getName (0, 5);
    memory().sendUnsolicitedDump (0, 5);
    ASSERT_TRUE (runUntil ([&] { return filesIn (folder.get()) == 1; }));

    memory().setPatch (0, 5, name, std::vector<juce::uint8> ((size_t) PatchMemory::kParameterCount, 0x33));
    memory().sendUnsolicitedDump (0, 5);
    ASSERT_TRUE (kelto.waitUntilDelivered());
    settle();

    EXPECT_EQ (filesIn (folder.get()), 1);
    const auto file = folder.getFile ("A05 " + name + ".syx");
    EXPECT_EQ (fileBytes (file), toBytes (memory().getDump (0, 5)));
    const auto line = "A05 " + name + "\n\n";
    EXPECT_EQ (logged(), "Waiting for response...\n" + line + line);

    // A message from elsewhere in mode 1: nothing at all.
    mark();
    memory().sendUnsolicitedOther();
    ASSERT_TRUE (kelto.waitUntilDelivered());
    settle();
    EXPECT_EQ (logged(), "");
}

TEST_F (PatchPageFlow, InvalidAnswersInSingleMode)
{
    start();
    fetch ("a", "03");
    ASSERT_TRUE (runUntil ([&] { return page().getSendToSynthButton().isEnabled(); }));
    settle();
    const auto name = memory().getName (0, 3);

    // The Kelto answers with a cut-off dump.
    memory().setAnswerInvalid (true);
    mark();
    click (page().getLoadFromSynthButton());
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Invalid"); }));
    settle();
    EXPECT_EQ (logged(), "Waiting for response...\nInvalid data.\n\n");
    EXPECT_EQ (boxes(), "A|03|");
    EXPECT_FALSE (page().getSendToSynthButton().isEnabled());
    EXPECT_FALSE (page().getSaveFileButton().isEnabled());
    EXPECT_EQ (page().getPatch().name, name); // the record is as it was
    EXPECT_EQ (page().getPatch().message.getSize(), (size_t) PatchMemory::kDumpSize);

    // Some other SysEx from the Kelto, unasked, is taken as the answer too.
    memory().setAnswerInvalid (false);
    fetch ("a", "03");
    ASSERT_TRUE (runUntil ([&] { return page().getSendToSynthButton().isEnabled(); }));
    mark();
    memory().sendUnsolicitedOther();
    ASSERT_TRUE (runUntil ([&] { return logged().isNotEmpty(); }));
    EXPECT_EQ (logged(), "Invalid data.\n\n");
    EXPECT_FALSE (page().getSendToSynthButton().isEnabled());
}

// Before anything was asked for, a dump from the Kelto is shown, not written
// into whatever the working directory is.
TEST_F (PatchPageFlow, AnUnaskedDumpBeforeAnyRequestIsShown)
{
    TempFolder folder;
    folder.get().setAsCurrentWorkingDirectory();
    start();

    memory().sendUnsolicitedDump (3, 33);
    ASSERT_TRUE (runUntil ([&] { return logged().isNotEmpty(); }));
    settle();
    EXPECT_EQ (logged(), loadedLine (3, 33, memory().getName (3, 33)));
    EXPECT_EQ (boxes(), "D|33|" + memory().getName (3, 33));
    EXPECT_EQ (filesIn (folder.get()), 0);
}

TEST_F (PatchPageFlow, EveryButtonWithoutADevice)
{
    TempFolder folder;
    start (kelto::emu::Mode::unplugged);
    ASSERT_FALSE (gui->hasMidiOutput());

    // Load from Synth
    type (page().getBankBox(), "b");
    type (page().getSlotBox(), "12");
    ASSERT_TRUE (page().getLoadFromSynthButton().isEnabled());
    mark();
    click (page().getLoadFromSynthButton());
    EXPECT_EQ (logged(), "No device detected.\n\n");

    // Send to Synth, after a file has given it something to send
    const auto dump = toBytes (PatchMemory::makeFactoryDump (0, 0));
    ASSERT_TRUE (folder.getFile ("p.syx").replaceWithData (dump.data(), dump.size()));
    dialogs.answer (folder.getFile ("p.syx"));
    click (page().getLoadFileButton());
    ASSERT_TRUE (page().getSendToSynthButton().isEnabled());
    mark();
    click (page().getSendToSynthButton());
    EXPECT_EQ (logged(), "Sending...No device detected.\n\n");

    // Dump All: the folder is still taken, the mode stays
    mark();
    dialogs.answer (folder.get());
    click (page().getDumpAllButton());
    EXPECT_EQ (logged(), "No device detected.\n\n");
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), folder.get());
    EXPECT_EQ (page().getRequestMode(), patchPage::singleRequest);

    EXPECT_TRUE (kelto.getOutputTraffic().empty());
}

TEST_F (PatchPageFlow, WritesThatFailAreReported)
{
    TempFolder folder;
    start();

    // Save File into a "folder" that is a regular file.
    fetch ("a", "01");
    ASSERT_TRUE (runUntil ([&] { return page().getSaveFileButton().isEnabled(); }));
    settle();
    const auto plain = folder.getFile ("plain");
    ASSERT_TRUE (plain.replaceWithText ("x"));
    dialogs.answer (plain.getChildFile ("mine.syx"));
    mark();
    click (page().getSaveFileButton());
   #if JUCE_WINDOWS
    // Windows words the reason itself (and Wine otherwise than Windows).
    EXPECT_TRUE (logged().startsWith ("Error: Could not write " + plain.getChildFile ("mine.syx").getFullPathName() + ": ")) << logged();
    EXPECT_TRUE (logged().endsWith (".\n\n") && ! logged().endsWith ("..\n\n")) << logged();
   #else
    EXPECT_EQ (logged(), "Error: Could not write " + plain.getChildFile ("mine.syx").getFullPathName() + ": Not a directory.\n\n");
   #endif

    // Dump All where one file's name is taken by a folder with something in it.
    const auto blockedName = "A00 " + memory().getName (0, 0) + ".syx";
    ASSERT_TRUE (folder.getFile (blockedName).getChildFile ("keep").create());
    plain.deleteFile();

    dialogs.answer (folder.get());
    mark();
    click (page().getDumpAllButton());
    const int total = PatchMemory::kBanks * PatchMemory::kSlots;
    ASSERT_TRUE (runUntil ([&] { return filesIn (folder.get()) == total - 1; }, 20000)) << filesIn (folder.get());
    ASSERT_TRUE (kelto.waitUntilDelivered());
    settle();

    EXPECT_TRUE (logged().startsWith ("Waiting for response...\nA00 " + memory().getName (0, 0)
                                      + "\n\nError: Could not write " + folder.getFile (blockedName).getFullPathName()
                                      + ": it is a folder.\n\nA01 "));
    EXPECT_EQ (logged().indexOf ("Error"), logged().lastIndexOf ("Error"));
    EXPECT_TRUE (folder.getFile (blockedName).getChildFile ("keep").existsAsFile());
}

// The page works whichever tab shows: a dump arriving while the firmware tab
// is in front still reaches the console, the boxes and the files.
TEST_F (PatchPageFlow, DumpsArriveWhileTheFirmwareTabShows)
{
    TempFolder folder;
    start();

    gui->getTabs().setCurrentTabIndex (0);
    ASSERT_TRUE (runUntil ([&] { return ! page().isShowing(); }));

    memory().sendUnsolicitedDump (1, 1);
    ASSERT_TRUE (runUntil ([&] { return logged().isNotEmpty(); }));
    settle();
    EXPECT_EQ (logged(), loadedLine (1, 1, memory().getName (1, 1)));
    EXPECT_EQ (boxes(), "B|01|" + memory().getName (1, 1));

    // Dump All, then the user goes back to the firmware tab while the dumps come in.
    gui->getTabs().setCurrentTabIndex (1);
    memory().setDumpIntervalMs (2);
    dialogs.answer (folder.get());
    page().getDumpAllButton().triggerClick();
    runUntil ([&] { return kelto.getReceivedByDevice().size() == 1; });
    gui->getTabs().setCurrentTabIndex (0);
    ASSERT_FALSE (page().isShowing());

    EXPECT_TRUE (runUntil ([&] { return filesIn (folder.get()) == PatchMemory::kBanks * PatchMemory::kSlots; }, 20000));
    EXPECT_TRUE (logged().contains ("F63 " + memory().getName (5, 63) + "\n\n"));
}

//==============================================================================
// A file that is not exactly one patch dump for a place the Kelto has is
// refused on loading, saying which rule it breaks, and a place typed that the
// Kelto does not have stops the send: the Kelto's memory stays as it was.
TEST_F (PatchPageFlow, WhatIsNotOnePatchForARealPlaceIsNeverSent)
{
    TempFolder folder;
    start();

    std::vector<Bytes> memoryBefore;
    for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
        for (int slot = 0; slot < PatchMemory::kSlots; ++slot)
            memoryBefore.push_back (toBytes (memory().getDump (bank, slot)));

    const auto good = toBytes (PatchMemory::makeFactoryDump (1, 5));
    auto two = good;
    two.insert (two.end(), good.begin(), good.end());
    auto slot100 = good;
    slot100[5] = 100;
    auto stray = good;
    stray[40] = 0x90;
    auto cut = good;
    cut.pop_back();

    struct Case
    {
        const char* name;
        Bytes bytes;
        juce::String says;
    };
    const Case cases[] = {
        { "two.syx", two, "It holds 2 System Exclusive messages; a patch file holds exactly one patch dump." },
        { "slot100.syx", slot100, "Its slot 100 is outside 0 to 63." },
        { "stray.syx", stray, "Byte 40 is 0x90, above 0x7F: the Kelto would not take it as one patch." },
        { "cut.syx", cut, "It is cut short: it ends without the end byte F7." },
    };

    ASSERT_TRUE (folder.getFile ("good.syx").replaceWithData (good.data(), good.size()));
    for (const auto& c : cases)
    {
        dialogs.answer (folder.getFile ("good.syx"));
        click (page().getLoadFileButton());
        ASSERT_TRUE (page().getSendToSynthButton().isEnabled());

        const auto file = folder.getFile (c.name);
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));
        mark();
        dialogs.answer (file);
        click (page().getLoadFileButton());
        EXPECT_EQ (logged(), "Loading file " + juce::String (c.name) + "\n" + c.name + " is not a valid patch file.\n" + c.says + "\n\n");
        EXPECT_FALSE (page().getSendToSynthButton().isEnabled()) << c.name;
    }

    // A slot typed beyond 63 stops the send instead of sending to 00; so does an empty bank.
    dialogs.answer (folder.getFile ("good.syx"));
    click (page().getLoadFileButton());
    kelto.clearTraffic();
    retype (page().getSlotBox(), "70");
    mark();
    click (page().getSendToSynthButton());
    EXPECT_EQ (logged(), "Sending...Slot 70 is not a slot of the Kelto: type a number from 0 to 63.\n\n");
    retype (page().getSlotBox(), "05");
    erase (page().getBankBox());
    mark();
    click (page().getSendToSynthButton());
    EXPECT_EQ (logged(), "Sending...Type a bank from A to F in the Bank box.\n\n");

    EXPECT_TRUE (sentToKelto().empty());
    EXPECT_TRUE (memory().getRejected().isEmpty()) << memory().getRejected().joinIntoString ("; ");
    size_t i = 0;
    for (int bank = 0; bank < PatchMemory::kBanks; ++bank)
        for (int slot = 0; slot < PatchMemory::kSlots; ++slot)
            ASSERT_EQ (toBytes (memory().getDump (bank, slot)), memoryBefore[i++]) << bankText (bank) << slotText (slot);
}

// "Load from Synth" takes only a dump of the place it asked for, and gives up,
// saying so, when none came within the limit `patch get` has too.
TEST_F (PatchPageFlow, LoadFromSynthTakesOnlyItsAnswerAndGivesUp)
{
    start();
    memory().setAnswerDelayMs (300);
    type (page().getBankBox(), "a");
    type (page().getSlotBox(), "03");
    mark();
    page().getLoadFromSynthButton().triggerClick();
    memory().sendUnsolicitedDump (3, 33);
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Loaded"); }, 5000));
    settle();
    EXPECT_EQ (logged(), "Waiting for response...\nPassed over a dump of D33: A03 was asked for.\n" + loadedLine (0, 3, memory().getName (0, 3)));
    EXPECT_EQ (boxes(), "A|03|" + memory().getName (0, 3));

    // No answer: said once the limit has passed; the page is idle again.
    memory().setAnswerLate (true);
    memory().setLateByMs (30000);
    mark();
    page().getLoadFromSynthButton().triggerClick(); // the answer is still on its way: no settle()
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("No answer"); }, 8000));
    EXPECT_EQ (logged(), "Waiting for response...\nNo answer from the Kelto within 5 s.\n\n");
    EXPECT_EQ (boxes(), "A|03|" + memory().getName (0, 3));
    EXPECT_TRUE (page().getSendToSynthButton().isEnabled());
}

// The patch archive as the window opens it: a fetch is recorded there; an
// archive that cannot be made (a file where its folder must go) is said in the
// console, and the page works on.
class PatchPageArchive : public PatchPageFlow, public ::testing::WithParamInterface<bool>
{
};

TEST_P (PatchPageArchive, FetchesAreArchivedAndAnArchiveThatCannotBeMadeIsSaid)
{
    const bool blocked = GetParam();
    start();
    const auto place = folder.getFile ("data");
    if (blocked)
        ASSERT_TRUE (place.replaceWithText ("not a folder"));
    gui->startArchive (place.getChildFile ("archive.sqlite"));
    EXPECT_EQ (logged().contains ("The patch archive cannot be opened: " + place.getFullPathName()), blocked) << logged();
    mark();
    fetch ("b", "12");
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Loaded"); }, 5000)) << console();
    EXPECT_EQ (logged(), "Waiting for response...\n" + loadedLine (1, 12, memory().getName (1, 12)));
    if (blocked)
        EXPECT_EQ (archive::recorder::current(), nullptr);
    else
    {
        ASSERT_NE (archive::recorder::current(), nullptr);
        const auto h = archive::recorder::current()->history (64 + 12);
        ASSERT_EQ (h.size(), 1u);
        EXPECT_EQ (h[0].how, archive::How::fetched);
        EXPECT_EQ (h[0].name, memory().getName (1, 12).trimEnd());
    }
    archive::recorder::stop();
}

INSTANTIATE_TEST_SUITE_P (UsableOrBlocked, PatchPageArchive, ::testing::Bool());

// Save File onto a full disk: the file that was there keeps its bytes, the
// console says why, and no temporary file is left behind.
TEST_F (PatchPageFlow, SaveFileOnAFullDiskKeepsTheOldFile)
{
    kelto::test::SmallDisk disk;
    if (! disk.mounted)
        GTEST_SKIP() << disk.refusal;
    TempFolder folder;
    start();

    const auto good = toBytes (PatchMemory::makeFactoryDump (2, 9));
    ASSERT_TRUE (folder.getFile ("in.syx").replaceWithData (good.data(), good.size()));
    dialogs.answer (folder.getFile ("in.syx"));
    click (page().getLoadFileButton());
    retype (page().getNameBox(), "New Name");

    const auto target = disk.getFile ("kept.syx");
    const auto old = toBytes (PatchMemory::makeFactoryDump (4, 4));
    ASSERT_TRUE (target.replaceWithData (old.data(), old.size()));
    disk.fill();

    dialogs.answer (target);
    mark();
    click (page().getSaveFileButton());
    EXPECT_EQ (logged(), "Error: Could not write " + target.getFullPathName() + ": No space left on device.\n\n");
    EXPECT_EQ (fileBytes (target), old);
    EXPECT_EQ (disk.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2); // kept.syx and the filler
}

// A name that reaches the Kelto changed is said before it goes.
TEST_F (PatchPageFlow, ANameChangedOnItsWayIsSaid)
{
    TempFolder folder;
    start();
    const auto good = toBytes (PatchMemory::makeFactoryDump (0, 9));
    ASSERT_TRUE (folder.getFile ("in.syx").replaceWithData (good.data(), good.size()));
    dialogs.answer (folder.getFile ("in.syx"));
    click (page().getLoadFileButton());

    retype (page().getNameBox(), juce::String::fromUTF8 ("Caf\xc3\xa9"));
    const auto oldName = PatchLibrary::nameOf (memory().getDump (0, 9));
    mark();
    sendToSynth();
    ASSERT_EQ (backups().size(), 1);
    EXPECT_EQ (logged(), "Sending...\nThe name goes to the Kelto as \"Caf?\": its names are at most 16 plain ASCII characters.\n"
                         "Backed up A09 " + oldName + " in " + backups()[0].getFullPathName() + "\nComplete.\n\n");
    EXPECT_EQ (memory().getName (0, 9), "Caf?            ");
}

// "Send to Synth" onto a place that holds another patch: that patch is read
// first and named in the same question the library asks; yes backs it up and
// sends, Cancel sends nothing and keeps nothing, and a place that cannot be
// read is said and gets nothing either. Onto the same patch nobody is asked.
// Send to Synth reads the patch back and compares it, as every write to the
// Kelto is: a Kelto that keeps it with a byte changed is never reported as
// "Complete.".
TEST_F (PatchPageFlow, SendToSynthReadsThePatchBack)
{
    struct Case
    {
        const char* what;
        int alterEveryNth; // the Kelto's fault: every Nth dump stored with a byte changed
        juce::String says; // the console's last words
    };
    const Case cases[] = {
        { "kept as sent", 0, patchText::sent },
        { "kept with a byte changed", 1, patchText::readBackDifferent },
    };
    start();
    page().getRestoreOptions().answerTimeoutMs = 300;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        memory().restoreFactoryPatches();
        fetch ("a", "5");
        ASSERT_TRUE (runUntil ([&] { return page().getSendToSynthButton().isEnabled(); }));
        retype (page().getNameBox(), "Read Back");
        const int requestsBefore = memory().getRequestsAnswered();
        memory().setAlterEveryNth (c.alterEveryNth);
        dialogs.answerConfirm (true);
        sendToSynth();
        // The place read before the send, and the patch read back after it.
        EXPECT_EQ (memory().getRequestsAnswered() - requestsBefore, 2);
        EXPECT_TRUE (gui->getConsole().getText().endsWith (c.says)) << gui->getConsole().getText().getLastCharacters (300);
        memory().setAlterEveryNth (0);
    }
}

TEST_F (PatchPageFlow, SendingOverAnotherPatchAsksFirstAndBacksItUp)
{
    struct Case
    {
        const char* what;
        int toSlot;           // A05 is fetched and sent to A<toSlot>
        bool answer;          // to the question, if one comes
        bool unreadable;      // the Kelto's answers are not valid dumps
        bool asked, stored, backedUp;
        juce::String says;    // after "Sending...", with {old} for the old name, {folder} for the backup
    };
    const Case cases[] = {
        { "confirmed", 7, true, false, true, true, true, "Backed up A07 {old} in {folder}\nComplete.\n\n" },
        { "cancelled", 7, false, false, true, false, false, "Cancelled: nothing was sent.\n\n" },
        { "old patch unreadable", 7, true, true, false, false, false,
          "Could not read A07 from the Kelto to back it up: nothing was sent.\n\n" },
        { "the same patch", 5, true, false, false, true, true, "Backed up A05 {old} in {folder}\nComplete.\n\n" },
    };
    start();
    page().getRestoreOptions().answerTimeoutMs = 300;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        memory().restoreFactoryPatches();
        mark();
        fetch ("a", "5");
        ASSERT_TRUE (runUntil ([&] { return page().getSendToSynthButton().isEnabled(); })) << logged();
        const auto oldDump = memory().getDump (0, c.toSlot);
        const auto oldName = PatchLibrary::nameOf (oldDump);
        retype (page().getSlotBox(), juce::String (c.toSlot));
        const auto sentDump = page().getPatch().message;

        const auto backupsBefore = backups().size();
        const auto questionsBefore = dialogs.questions.size();
        const int storedBefore = memory().getDumpsStored();
        if (c.asked)
            dialogs.answerConfirm (c.answer);
        memory().setAnswerInvalid (c.unreadable);
        mark();
        sendToSynth();

        const bool wasAsked = dialogs.questions.size() > questionsBefore;
        EXPECT_EQ (wasAsked, c.asked);
        if (wasAsked)
        {
            const auto& q = dialogs.questions.back();
            EXPECT_EQ (q.title, "Send to Synth");
            EXPECT_EQ (q.okText, "Send to Synth");
            EXPECT_EQ (q.message, PatchLibrary::overwriteQuestion() + "\n\nA07 " + oldName + " \xe2\x86\x92 " + PatchLibrary::nameOf (sentDump));
        }
        EXPECT_EQ (memory().getDumpsStored() - storedBefore, c.stored ? 1 : 0);
        EXPECT_EQ (memory().getDump (0, c.toSlot), c.stored ? sentDump : oldDump);
        ASSERT_EQ (backups().size() - backupsBefore, c.backedUp ? 1 : 0);
        const auto folder = c.backedUp ? backups()[0] : juce::File();
        if (c.backedUp)
            EXPECT_EQ (bankFile::loadFolder (folder).dumps, (std::map<int, juce::MemoryBlock> { { c.toSlot, oldDump } }));
        EXPECT_EQ (logged(), "Sending..." + juce::String (c.backedUp ? "\n" : "") + c.says.replace ("{old}", oldName).replace ("{folder}", folder.getFullPathName()));

        memory().setAnswerInvalid (false);
    }
}

// Dump All counts the places as they come, "N of 384" beside the status, and
// ends with its summary in the console.
TEST_F (PatchPageFlow, DumpAllCountsThePlacesAsTheyCome)
{
    TempFolder folder;
    // The whole memory in about four seconds: long enough for the status to be
    // seen between the first dump and the last on a machine busy with other work
    // (at 2 ms apiece, all 384 once arrived between two looks).
    memory().setDumpIntervalMs (10);
    start();
    dialogs.answer (folder.get());
    page().getDumpAllButton().triggerClick();

    std::vector<int> counts;
    const auto look = [&]
    {
        const auto status = gui->getStatusLabel().getText();
        if (status.contains ("Dump All: "))
        {
            const int n = status.fromFirstOccurrenceOf ("Dump All: ", false, false).getIntValue();
            if (counts.empty() || counts.back() != n)
                counts.push_back (n);
            EXPECT_TRUE (status.endsWith (" of 384")) << status;
        }
    };
    // Looked at from a timer as well: on a busy machine the dumps can come
    // faster than the page takes them, and JUCE's message loop on Linux then
    // handles every queued message in one go before runUntil looks again. A
    // timer's call is queued among the dumps, so it sees the status between them,
    // as the window's repaints do.
    struct Watch : juce::Timer
    {
        std::function<void()> call;
        void timerCallback() override { call(); }
    } watch;
    watch.call = look;
    watch.startTimer (2);
    ASSERT_TRUE (runUntil ([&]
                           {
                               look();
                               return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning();
                           },
                           20000));
    watch.stopTimer();

    ASSERT_FALSE (counts.empty());
    EXPECT_EQ (counts.back(), 384);
    EXPECT_TRUE (std::is_sorted (counts.begin(), counts.end()));
    EXPECT_TRUE (std::any_of (counts.begin(), counts.end(), [] (int n) { return n > 0 && n < 384; }))
        << "no count seen between the first and the last";
    EXPECT_TRUE (logged().endsWith ("Received 384 of 384 patches.\nThe files are in " + folder.get().getFullPathName() + ".\n\n"))
        << logged().getLastCharacters (200);
}

// The new owner's steps: A07 fetched, renamed, moved to slot 9 and sent; then
// a Dump All. The boxes still say A09 "Pluck Bright", and Send to Synth sends
// exactly that, not the last patch the Dump All brought. The Dump All's end
// leaves no count in the status line, and a dump that comes afterwards, from
// the Kelto's panel, is shown, never written into the Dump All's folder.
TEST_F (PatchPageFlow, AfterDumpAllTheBoxesAndWhatIsSentAgree)
{
    TempFolder folder;
    start();
    fetch ("a", "7");
    ASSERT_TRUE (runUntil ([&] { return page().getSendToSynthButton().isEnabled(); })) << logged();
    retype (page().getNameBox(), "Pluck Bright");
    retype (page().getSlotBox(), "9");
    sendToSynth();
    const auto edit = memory().getDump (0, 9);
    ASSERT_EQ (PatchLibrary::nameOf (edit), "Pluck Bright");

    dialogs.answer (folder.get());
    click (page().getDumpAllButton());
    ASSERT_TRUE (runUntil ([this] { return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning(); }, 20000));
    settle();
    EXPECT_FALSE (gui->getStatusLabel().getText().contains ("Dump All")) << gui->getStatusLabel().getText();
    EXPECT_EQ (page().getRequestMode(), patchPage::singleRequest);
    EXPECT_EQ (boxes(), "A|9|Pluck Bright");
    EXPECT_EQ (page().getPatch().message, edit);

    // The panel's A09 changed behind the page's back: Send to Synth asks, then
    // puts the boxes' patch there, and F63 gets nothing.
    memory().setPatch (0, 9, "Panel Edit", memory().getParameters (0, 9));
    const auto f63 = memory().getDump (5, 63);
    const int storedBefore = memory().getDumpsStored();
    const auto questionsBefore = dialogs.questions.size();
    mark();
    sendToSynth();
    ASSERT_EQ (dialogs.questions.size(), questionsBefore + 1);
    EXPECT_TRUE (dialogs.questions.back().message.endsWith ("A09 Panel Edit \xe2\x86\x92 Pluck Bright")) << dialogs.questions.back().message;
    EXPECT_EQ (memory().getDumpsStored(), storedBefore + 1);
    EXPECT_EQ (memory().getDump (0, 9), edit);
    EXPECT_EQ (memory().getDump (5, 63), f63);
    EXPECT_TRUE (logged().startsWith ("Sending...\nBacked up A09 Panel Edit in ")) << logged();

    // A dump from the panel: shown, and the Dump All's folder keeps its 384 files.
    const int files = filesIn (folder.get());
    mark();
    memory().sendUnsolicitedDump (0, 5);
    ASSERT_TRUE (kelto.waitUntilDelivered());
    settle();
    EXPECT_EQ (filesIn (folder.get()), files);
    EXPECT_EQ (logged(), loadedLine (0, 5, memory().getName (0, 5)));
    EXPECT_EQ (boxes(), "A|05|" + memory().getName (0, 5));
}

// A folder that already holds dumps would get a second file for a place, and
// could not be restored: the page asks first, and a yes dumps into a new
// folder inside it.
TEST_F (PatchPageFlow, DumpAllIntoAFolderHoldingDumpsAsksFirst)
{
    TempFolder folder;
    const auto old = toBytes (PatchMemory::makeFactoryDump (0, 5));
    ASSERT_TRUE (folder.getFile ("A05 Bells 1.syx").replaceWithData (old.data(), old.size()));
    start();

    struct Case
    {
        const char* what;
        bool answer;
    };
    for (const auto& c : { Case { "no", false }, Case { "yes", true } })
    {
        SCOPED_TRACE (c.what);
        dialogs.answer (folder.get());
        dialogs.answerConfirm (c.answer);
        kelto.clearTraffic();
        mark();
        click (page().getDumpAllButton());
        ASSERT_FALSE (dialogs.questions.empty());
        EXPECT_EQ (dialogs.questions.back().title, "Dump All");
        EXPECT_TRUE (dialogs.questions.back().message.startsWith (folder.get().getFullPathName() + " already holds 1 patch file."))
            << dialogs.questions.back().message;
        if (! c.answer)
        {
            EXPECT_TRUE (sentToKelto().empty());
            EXPECT_EQ (logged(), "Dump All not started: nothing was asked for.\n\n");
            continue;
        }
        ASSERT_TRUE (runUntil ([this] { return page().getDumpAll() != nullptr && ! page().getDumpAll()->isRunning(); }, 20000));
        const auto made = folder.get().findChildFiles (juce::File::findDirectories, false, "Dump *");
        ASSERT_EQ (made.size(), 1);
        EXPECT_EQ (filesIn (made[0]), PatchMemory::kBanks * PatchMemory::kSlots);
        EXPECT_EQ (filesIn (folder.get()), 1); // the old dump alone
    }
}

// The real dialogs of Dump All and Restore All say what they do: the title,
// the button, and for Dump All a New Folder button, in JUCE's own browser.
TEST (PatchPageDialogs, TheFolderDialogsButtonsSayWhatTheyDo)
{
    struct Case
    {
        const char* what;
        std::function<std::optional<juce::File> (kelto::RealFileDialogs&)> open;
        juce::String title, okText;
        bool newFolder;
    };
    const auto dumpTitle = juce::String (juce::CharPointer_UTF8 ("Dump All into\xe2\x80\xa6"));
    const auto restoreTitle = juce::String (juce::CharPointer_UTF8 ("Restore from\xe2\x80\xa6"));
    const Case cases[] = {
        { "Dump All", [&] (kelto::RealFileDialogs& d) { return d.chooseFolderToWriteInto (dumpTitle, "Dump All Here"); }, dumpTitle,
          "Dump All Here", true },
        { "Restore All", [&] (kelto::RealFileDialogs& d) { return d.chooseFileOrDirectory (restoreTitle, "*.syx", "Restore"); },
          restoreTitle, "Restore", false },
    };
    TempFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kelto::RealFileDialogs dialogs;
        dialogs.startIn (folder.get());
        juce::String title;
        juce::StringArray buttons;
        // Looked at once it is up, then cancelled.
        juce::Timer::callAfterDelay (300, [&]
        {
            if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (juce::ModalComponentManager::getInstance()->getModalComponent (0)))
            {
                title = box->getName();
                for (auto* child : box->getContentComponent()->getChildren())
                    if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->isVisible())
                        buttons.add (b->getButtonText());
                box->exitModalState (0);
            }
        });
        EXPECT_FALSE (c.open (dialogs).has_value());
        EXPECT_EQ (title, c.title);
        EXPECT_TRUE (buttons.contains (c.okText)) << buttons.joinIntoString ("|");
        EXPECT_TRUE (buttons.contains ("Cancel")) << buttons.joinIntoString ("|");
        EXPECT_EQ (buttons.contains ("New Folder"), c.newFolder) << buttons.joinIntoString ("|");
    }
}

// The journal of a window session: the backup before Send to Synth overwrote a
// patch (its file, then the backup), the send with its result, the record of
// what Undo Last Send would put back, and a file saved; in that order.
TEST_F (PatchPageFlow, TheJournalKeepsEveryWriteOfASession)
{
    auto& journal = kelto::Journal::get();
    const auto savedFolder = journal.getFolder();
    TempFolder state, files;
    journal.useFolder (state.get());

    start();
    type (page().getBankBox(), "c");
    type (page().getSlotBox(), "12");
    click (page().getLoadFromSynthButton());
    ASSERT_TRUE (runUntil ([&] { return logged().contains ("Loaded"); }));
    settle();
    retype (page().getNameBox(), "Moved Pad");
    retype (page().getBankBox(), "e");
    retype (page().getSlotBox(), "40");
    sendToSynth();
    ASSERT_EQ (backups().size(), 1);

    const auto saved = files.getFile ("moved.syx");
    dialogs.answer (saved);
    click (page().getSaveFileButton());
    ASSERT_TRUE (runUntil ([&] { return saved.existsAsFile(); }));
    ASSERT_TRUE (journal.flush());

    juce::StringArray lines;
    for (const auto& e : kelto::Journal::read (state.get()))
        lines.add (e.what + " | " + e.subject + " | " + e.result);
    const auto backup = backups()[0];
    const auto backupFile = backup.findChildFiles (juce::File::findFiles, false, "*.syx");
    ASSERT_EQ (backupFile.size(), 1);
    const juce::StringArray expected {
        "file write | " + backupFile[0].getFullPathName() + " | written, " + juce::String (backupFile[0].getSize()) + " bytes",
        "backup | " + backup.getFullPathName() + " | 1 patch kept",
        "Send to Synth | E40 Moved Pad | ",
        "file write | " + backupRoot().getChildFile ("Undo " + backup.getFileName() + ".syx").getFullPathName() + " | written, ", // what Undo Last Send puts back
        "file write | " + saved.getFullPathName() + " | written, " + juce::String (saved.getSize()) + " bytes",
    };
    ASSERT_EQ (lines.size(), expected.size()) << lines.joinIntoString ("\n");
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_TRUE (lines[i].startsWith (expected[i])) << lines[i];
    // The send's line ends with how it went, as the console said it.
    EXPECT_TRUE (lines[2].contains ("identical")) << lines[2];

    journal.useFolder (savedFolder);
}

// One job at a time on the Kelto: while Dump All runs, Load from Synth, Send to
// Synth, Restore All and the library's Read All are each refused, naming Dump
// All, and send nothing; Dump All goes on undisturbed. (Load from Synth sent its
// request into the middle of the dump and ended it.)
TEST_F (PatchPageFlow, ASecondJobIsRefusedWhileOneRuns)
{
    TempFolder folder;
    start();
    fetch ("a", "03");
    ASSERT_TRUE (runUntil ([&] { return page().getSendToSynthButton().isEnabled(); }));
    settle();
    memory().setDumpIntervalMs (20);
    dialogs.answer (folder.get());
    page().getDumpAllButton().triggerClick();
    handlePosted();
    ASSERT_TRUE (page().getDumpAll() != nullptr && page().getDumpAll()->isRunning());

    // Each refusal is said whole; the Dump All's own lines ("A01 Warm Pad 1")
    // may come in between on a busy machine, so the refusal is looked for.
    const auto refused = [] (const juce::String& job) { return job + " was not started: Dump All is still running. Wait for it to end, or cancel it first.\n\n"; };
    mark();
    kelto.clearTraffic();
    page().getLoadFromSynthButton().triggerClick();
    handlePosted();
    EXPECT_TRUE (logged().contains (refused ("Load from Synth"))) << logged();
    mark();
    page().getSendToSynthButton().triggerClick();
    handlePosted();
    EXPECT_TRUE (logged().contains (refused ("Send to Synth"))) << logged();
    mark();
    page().restoreFrom (folder.get(), false);
    EXPECT_TRUE (logged().contains (refused ("Restore All"))) << logged();
    mark();
    page().openLibrary().getView().readAll();
    EXPECT_TRUE (logged().contains (refused ("Read All"))) << logged();
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());

    ASSERT_TRUE (runUntil ([this] { return ! page().getDumpAll()->isRunning(); }, 30000));
    EXPECT_EQ (page().getDumpAll()->getReceivedCount(), 384);
    EXPECT_EQ (filesIn (folder.get()), 384);
}
