// Main-board updates from the firmware page, through a GUI on the emulated
// Kelto, with the real message loop, timer, updater thread and progress window.
#include "GuiTestSupport.h"
#include "HexText.h"
#include "RecordingSleepInhibitor.h"
#include "firmware/UpdaterTexts.h"
#include "gui/firmware/firmwarePage.h"
#include "journal/Journal.h"

#include <gtest/gtest.h>

using kelto::emu::EmulatedBootloader;
using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;
using kelto::test::EmulatedApp;
using kelto::test::runFor;
using kelto::test::runUntil;
using Fault = EmulatedBootloader::Fault;

namespace
{
const juce::String retryText = "The Kelto is still in update mode. Open the file again to retry the update.\n\n";

// A main-board image as the build tools would make it: imageSize bytes from
// address 0, version 1.2, header at 0x100.
std::vector<uint8_t> mainBoardImage (uint32_t imageSize, uint16_t blockSize)
{
    std::vector<uint8_t> bytes (imageSize);
    for (uint32_t a = 0; a < imageSize; ++a)
        bytes[a] = (uint8_t) (a * 13 + (a >> 9));

    kelto::test::putHeader (bytes, 0x100, "KeltoMB2", 1, 2, imageSize, blockSize);
    return bytes;
}

// What the page writes for a loaded main-board image of these bytes.
juce::String loadedText (const juce::String& fileName, const std::vector<uint8_t>& bytes)
{
    const auto checksum = EmulatedBootloader::referenceChecksum (bytes.data(), bytes.size());
    return "Loading file " + fileName + "\nKelto main board firmware v1.2 (CRC: 0x" + FirmwareImage::checksumToText (checksum)
           + ")\n\n";
}

juce::AlertWindow* progressWindow()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

// A GUI on the emulated Kelto with a main-board file ready to open.
struct Rig : kelto::test::EmulatedSeams
{
    EmulatedBootloader& device = kelto.getBootloader();
    GUI* gui = nullptr;
    std::unique_ptr<GUI> ownGui;

    std::vector<uint8_t> imageBytes = mainBoardImage (32 * 256, 256);
    juce::File file = folder.getFile ("mb.hex");
    kelto::test::RecordingSleepInhibitor sleep;

    Rig() { file.replaceWithText (kelto::test::toHex (imageBytes)); }

    void start (kelto::HidBus* hid = nullptr)
    {
        ownGui = std::make_unique<GUI> (kelto::Seams { kelto, hid != nullptr ? *hid : kelto, dialogs, {}, {}, &sleep });
        gui = ownGui.get();
    }

    firmwarePage& page() { return gui->getFirmwarePage(); }
    juce::String console() { return gui->getConsole().getText(); }
    juce::String status() { return gui->getStatusLabel().getText(); }

    void waitForStatus (const juce::String& text) { ASSERT_TRUE (runUntil ([&] { return status() == text; }, 3000)) << status(); }

    void load()
    {
        const auto before = console();
        dialogs.answer (file);
        page().getOpenButton().triggerClick();
        ASSERT_TRUE (runUntil ([&] { return console() == before + loadedText ("mb.hex", imageBytes); }));
        ASSERT_TRUE (page().getUpdateButton().isEnabled());
    }

    // Clicks "Update Firmware" and waits until the click has been handled.
    void clickUpdate()
    {
        const auto before = console();
        page().getUpdateButton().triggerClick();
        ASSERT_TRUE (runUntil ([&] { return console() != before; }));
    }

    bool waitForUpdateToEnd() { return runUntil ([&] { return ! gui->updateInProgress && progressWindow() == nullptr; }, 15000); }

    bool flashHoldsTheImage()
    {
        const auto flash = device.getFlash();
        return std::equal (imageBytes.begin(), imageBytes.end(), flash.begin())
               && std::all_of (flash.begin() + (long) imageBytes.size(), flash.end(), [] (uint8_t b) { return b == 0xFF; })
               && device.getViolations().isEmpty();
    }
};
} // namespace

//==============================================================================
TEST (MainBoardUpdate, WithoutBootloaderOnlyTheTwoInstructions)
{
    Rig rig;
    rig.kelto.setMode (Mode::unplugged);
    rig.start();
    rig.waitForStatus ("No Device Detected");
    rig.load();

    const auto before = rig.console();
    rig.clickUpdate();
    const auto expected = before + "Please connect synth and enter update mode.\n"
                                   "Power on while holding down the 'B' button.\n\n";
    EXPECT_TRUE (runUntil ([&] { return rig.console() == expected; })) << rig.console();
    EXPECT_TRUE (rig.page().getUpdateButton().isEnabled());
    EXPECT_EQ (progressWindow(), nullptr);
    EXPECT_FALSE (rig.gui->updateInProgress);
    EXPECT_TRUE (rig.gui->isTimerRunning());
    EXPECT_TRUE (rig.device.getTranscript().empty());
}

// The bootloader is on the bus but the system will not let this user open it
// (Linux without the udev rule): the console names the cause and the way out.
TEST (MainBoardUpdate, PermissionDeniedNamesTheUdevRule)
{
    struct NoPermission final : kelto::HidBus
    {
        explicit NoPermission (kelto::HidBus& b) : bus (b) {}
        bool enumerate (uint16_t v, uint16_t p) override { return bus.enumerate (v, p); }
        std::unique_ptr<kelto::HidDevice> open (uint16_t, uint16_t) override { return nullptr; }
        OpenError getLastOpenError() const override
        {
            return { true, "Failed to open a device with path '/dev/hidraw3': Permission denied" };
        }
        kelto::HidBus& bus;
    };

    Rig rig;
    NoPermission bus (rig.kelto);
    rig.kelto.setMode (Mode::updateMode);
    rig.start (&bus);
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    const auto before = rig.console();
    rig.clickUpdate();
    EXPECT_TRUE (runUntil ([&] { return rig.console() == before + "Failed to connect: the bootloader could not be opened: permission denied.\n"
                                                              + updaterText::noPermission; }))
        << rig.console();
    // Trying again cannot help until the rule is in place: not offered.
    EXPECT_EQ (rig.dialogs.questions.size(), 1u);
    EXPECT_TRUE (rig.console().contains ("70-kelto-bootloader.rules"));
    EXPECT_TRUE (rig.console().contains ("local session"));
    EXPECT_TRUE (rig.page().getUpdateButton().isEnabled());
    EXPECT_FALSE (rig.gui->updateInProgress);
    EXPECT_TRUE (rig.device.getTranscript().empty());
}

// A bootloader the system holds to report lengths other than the program's
// (Windows) is refused with both lengths; trying again cannot help, so no
// Retry is offered, and nothing is sent.
TEST (MainBoardUpdate, ReportLengthsOtherThanTheProgramsAreRefused)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.device.setReportLengths (kelto::HidDevice::ReportLengths { 65, 65, 33 });
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    rig.dialogs.answerConfirm (true); // Update
    const auto before = rig.console();
    rig.clickUpdate();
    EXPECT_TRUE (runUntil ([&] { return rig.console() == before + "Failed to connect: the system reports the bootloader's feature reports "
                                                              "as 33 bytes long, but this program uses 65-byte reports; the update was not started.\n"; }))
        << rig.console();
    EXPECT_EQ (rig.dialogs.questions.size(), 1u);
    EXPECT_TRUE (rig.page().getUpdateButton().isEnabled());
    EXPECT_FALSE (rig.gui->updateInProgress);
    EXPECT_TRUE (rig.device.getTranscript().empty());
}

// Every handshake that fails says why, what to do, and offers Retry; one that
// is declined leaves everything as it was.
TEST (MainBoardUpdate, AFailedConnectionSaysWhyAndOffersRetry)
{
    const struct
    {
        Fault fault;
        juce::String why;
    } cases[] = {
        { Fault::wrongCommandByte, "wrong answer to hello (byte 0 was 0x0C, expected 0x8C)" },
        { Fault::noAnswer, "no answer to hello within 100 ms" },
        { Fault::lateAnswer, "no answer to hello within 100 ms" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        Rig rig;
        rig.kelto.setMode (Mode::updateMode);
        rig.start();
        rig.waitForStatus ("Kelto Bootloader Connected");
        rig.load();

        rig.device.setFault (c.fault, 0x0C);
        rig.dialogs.answerConfirm (true);  // Update
        rig.dialogs.answerConfirm (false); // no Retry
        const auto before = rig.console();
        rig.clickUpdate();
        const auto said = "Failed to connect: " + c.why + ".\n" + updaterText::checkUpdateModeAndRetry;
        EXPECT_TRUE (runUntil ([&] { return rig.console() == before + said; })) << rig.console();
        ASSERT_EQ (rig.dialogs.questions.size(), 2u);
        EXPECT_EQ (rig.dialogs.questions[1].title, "Could not connect");
        EXPECT_EQ (rig.dialogs.questions[1].okText, "Retry");
        EXPECT_TRUE (rig.dialogs.questions[1].message.contains ("'B' button")) << rig.dialogs.questions[1].message;
        EXPECT_TRUE (rig.page().getUpdateButton().isEnabled());
        EXPECT_EQ (progressWindow(), nullptr);
        EXPECT_FALSE (rig.gui->updateInProgress);
        EXPECT_EQ (rig.gui->getTimerInterval(), 1000);
        EXPECT_EQ (rig.device.getOpenHandles(), 0);
    }
}

// Retry after a failed connection tries again at once, and goes through once
// the bootloader answers.
TEST (MainBoardUpdate, RetryAfterAFailedConnection)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    // Only the first hello is answered wrongly.
    rig.device.setFault (Fault::wrongCommandByte, 0x0C);
    rig.dialogs.answerConfirm (true); // Update
    rig.dialogs.answerConfirm (true); // Retry
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    ASSERT_TRUE (runUntil ([&] { return rig.console().endsWith ("Complete.\n\n"); }, 15000)) << rig.console();
    EXPECT_TRUE (rig.flashHoldsTheImage());
    ASSERT_EQ (rig.dialogs.questions.size(), 2u);
    EXPECT_EQ (rig.dialogs.questions[1].okText, "Retry");
}

// The status line looks for the bootloader only while the Kelto's MIDI ports
// are absent: a Kelto seen in update mode and started normally since is looked
// for again when the update starts, and the page says what to do.
TEST (MainBoardUpdate, TheBootloaderIsLookedForWhenTheUpdateStarts)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();
    rig.kelto.setMode (Mode::running);
    rig.waitForStatus ("Kelto Connected");

    const auto before = rig.console();
    rig.clickUpdate();
    EXPECT_TRUE (runUntil ([&] { return rig.console() == before + updaterText::connectAndEnterUpdateMode + updaterText::holdB; }))
        << rig.console();
    EXPECT_TRUE (rig.dialogs.questions.empty());
    EXPECT_TRUE (rig.page().getUpdateButton().isEnabled());
}

TEST (MainBoardUpdate, FailedUpdateIsReportedAsSuchAndCanBeRetried)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    const auto checksum = EmulatedBootloader::referenceChecksum (rig.imageBytes.data(), rig.imageBytes.size());
    rig.device.setFault (Fault::wrongChecksum, 0x04);

    // Yes to the update, no to the Retry offered after the failure.
    rig.dialogs.answerConfirm (true);
    rig.dialogs.answerConfirm (false);
    auto before = rig.console();
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    ASSERT_TRUE (runUntil ([&] { return rig.dialogs.questions.size() == 2; }));

    EXPECT_EQ (rig.console(), before + "Updating...Failed: checksum mismatch: the Kelto reported 0x"
                                  + FirmwareImage::checksumToText (checksum ^ 1) + ", the image has 0x"
                                  + FirmwareImage::checksumToText (checksum) + ".\n" + retryText);
    EXPECT_FALSE (rig.console().contains ("Complete."));
    EXPECT_FALSE (rig.device.wasGoodbyeReceived());
    EXPECT_EQ (rig.device.getOpenHandles(), 0);
    EXPECT_FALSE (rig.page().getUpdateButton().isEnabled());
    EXPECT_EQ (rig.gui->getTimerInterval(), 1000);

    // As the message says: open the file again and update.
    rig.load();
    before = rig.console();
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    EXPECT_EQ (rig.console(), before + "Updating...Complete.\n\n");
    EXPECT_TRUE (rig.flashHoldsTheImage());
}

TEST (MainBoardUpdate, UnpluggedDuringTheTransfer)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    // Handshake 2 reports, beginWrite 1, then 4 data reports and a commit per
    // 256-byte block: gone after the second data report of block 2.
    rig.device.setUnplugAfterReports (2 + 1 + 2 * 5 + 2);

    rig.dialogs.answerConfirm (true);
    const auto before = rig.console();
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    // A Kelto that has gone is not offered Retry: it has to be put in update mode again first.
    runFor (300);
    EXPECT_EQ (rig.dialogs.questions.size(), 1u);

    // Gone, not refusing: said as such, without "still in update mode".
    EXPECT_EQ (rig.console(), before + "Updating...Failed: the Kelto was disconnected during the update, at block 2.\n"
                                  + "Connect it, power it on while holding down the 'B' button and open the file again to retry the update.\n\n");
    EXPECT_EQ (rig.device.getOpenHandles(), 0);

    // Detection was paused throughout and picks the change up only now.
    EXPECT_EQ (rig.status(), "Kelto Bootloader Connected");
    rig.waitForStatus ("No Device Detected");
}

// Before anything reaches the bootloader the user is asked, with the file, the kind, the
// version and the warning not to switch off; no means nothing is sent.
TEST (MainBoardUpdate, ConfirmationComesFirstAndNoSendsNothing)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    rig.dialogs.answerConfirm (false);
    const auto before = rig.console();
    rig.clickUpdate();
    EXPECT_TRUE (runUntil ([&] { return rig.console() == before + "Update not started.\n\n"; })) << rig.console();

    ASSERT_EQ (rig.dialogs.questions.size(), 1u);
    const auto& question = rig.dialogs.questions[0];
    const auto checksum = EmulatedBootloader::referenceChecksum (rig.imageBytes.data(), rig.imageBytes.size());
    EXPECT_EQ (question.title, "Update Firmware");
    EXPECT_EQ (question.okText, "Update");
    EXPECT_EQ (question.message, "Update the Kelto's main board firmware from mb.hex?\n\n"
                                 "Kelto main board firmware v1.2 (CRC: 0x" + FirmwareImage::checksumToText (checksum) + ")\n\n"
                                 "Do not switch the Kelto off or unplug it until the update has finished.");

    EXPECT_TRUE (rig.device.getTranscript().empty());
    EXPECT_EQ (progressWindow(), nullptr);
    EXPECT_FALSE (rig.gui->updateInProgress);
    EXPECT_TRUE (rig.page().getUpdateButton().isEnabled());
    EXPECT_EQ (rig.gui->getTimerInterval(), 1000);

    // Asked again, yes: the update goes through.
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    EXPECT_TRUE (rig.console().endsWith ("Update not started.\n\nUpdating...Complete.\n\n")) << rig.console();
    EXPECT_EQ (rig.dialogs.questions.size(), 2u);
    EXPECT_TRUE (rig.flashHoldsTheImage());
}

// A failure that trying again can cure offers Retry; Retry sends the whole image again,
// without asking a second time whether to update.
TEST (MainBoardUpdate, RetryAfterAFailedTransfer)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    // The bootloader's checksum is one off once; the fault is then spent.
    rig.device.setFault (Fault::wrongChecksum, 0x04);
    const auto before = rig.console();
    rig.clickUpdate(); // the empty queue answers yes: to the update, then to Retry
    ASSERT_TRUE (runUntil ([&] { return rig.console().endsWith ("Complete.\n\n") && progressWindow() == nullptr; }, 20000))
        << rig.console();

    const auto text = rig.console().substring (before.length());
    EXPECT_TRUE (text.startsWith ("Updating...Failed: ")) << text;
    EXPECT_TRUE (text.endsWith (retryText + "Updating...Complete.\n\n")) << text;
    const auto description = text.fromFirstOccurrenceOf ("Failed: ", false, false).upToFirstOccurrenceOf (".\n", false, false);

    ASSERT_EQ (rig.dialogs.questions.size(), 2u);
    const auto& retry = rig.dialogs.questions[1];
    EXPECT_EQ (retry.title, "Update failed");
    EXPECT_EQ (retry.okText, "Retry");
    EXPECT_EQ (retry.message, "Failed: " + description + ".\n\nThe Kelto is still in update mode. "
                              "Do not switch the Kelto off or unplug it until the update has finished.");
    EXPECT_TRUE (rig.flashHoldsTheImage());
    EXPECT_TRUE (rig.device.wasGoodbyeReceived());
    EXPECT_EQ (rig.device.getOpenHandles(), 0);
}

// The progress window says which block of how many is on its way and, once one has gone,
// about how long the rest takes.
TEST (MainBoardUpdate, ProgressWindowCountsBlocks)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    rig.clickUpdate();
    juce::StringArray seen;
    runUntil ([&]
    {
        if (auto* window = progressWindow())
            seen.addIfNotAlreadyThere (window->getDescription());
        return ! rig.gui->updateInProgress && progressWindow() == nullptr;
    }, 15000);
    ASSERT_TRUE (rig.console().endsWith ("Updating...Complete.\n\n")) << rig.console();

    // The accessible description is the title, ". ", then the status line.
    int counted = 0;
    for (const auto& d : seen)
    {
        const auto status = d.fromFirstOccurrenceOf ("Updating.... ", false, false);
        if (status.isEmpty())
            continue;
        ++counted;
        EXPECT_TRUE (status.startsWith ("Block ")) << status;
        const int block = status.fromFirstOccurrenceOf ("Block ", false, false).getIntValue();
        EXPECT_TRUE (block >= 1 && block <= 32) << status;
        EXPECT_TRUE (status.upToFirstOccurrenceOf (",", false, false).endsWith (" of 32")) << status;
        if (block > 1)
            EXPECT_TRUE (status.matchesWildcard ("Block * of 32, about * s left", false)) << status;
    }
    EXPECT_GT (counted, 0);
    EXPECT_TRUE (seen.contains ("Updating.... Block 32 of 32, about 0 s left")) << seen.joinIntoString (" | ");
}

#if JUCE_LINUX // reads what the X server shows
// On an X server without a compositor the main window must paint again where
// the progress window stood: what the server shows there afterwards has to be
// what a fresh paint of the window gives.
TEST (MainBoardUpdate, ProgressWindowAreaIsRepaintedWhenTheUpdateEnds)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.device.setAnswerDelayMs (20);

    EmulatedApp app (rig);
    app.initialise ({});
    auto* mainWindow = app.getMainWindow();
    rig.gui = dynamic_cast<GUI*> (mainWindow->getContentComponent());
    ASSERT_NE (rig.gui, nullptr);
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    rig.clickUpdate();
    auto* window = progressWindow();
    ASSERT_NE (window, nullptr);
    ASSERT_TRUE (runUntil ([&] { return window->isShowing() && window->getPeer() != nullptr; }));
    runFor (300); // drawn on the server
    const auto covered = window->getScreenBounds().getIntersection (rig.gui->getScreenBounds()) - rig.gui->getScreenPosition();
    ASSERT_FALSE (covered.isEmpty()) << "the progress window does not stand over the main window";

    ASSERT_TRUE (rig.waitForUpdateToEnd());
    runFor (500); // time for every repaint the program asks for

    auto* peer = rig.gui->getPeer();
    ASSERT_NE (peer, nullptr);
    const auto inPeer = peer->getComponent().getLocalPoint (rig.gui, juce::Point<int>());
    const auto fresh = peer->getComponent().createComponentSnapshot (peer->getComponent().getLocalBounds());
    const int w = peer->getComponent().getWidth(), h = peer->getComponent().getHeight();
    const auto shown = kelto::test::grabWindowPixels ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle(), w, h);
    ASSERT_EQ ((int) shown.size(), w * h);

    int differing = 0;
    for (int y = covered.getY(); y < covered.getBottom(); ++y)
        for (int x = covered.getX(); x < covered.getRight(); ++x)
        {
            const auto px = inPeer.x + x, py = inPeer.y + y;
            const auto expected = fresh.getPixelAt (px, py);
            const auto got = shown[(size_t) (py * w + px)];
            const int dr = std::abs ((int) expected.getRed() - (int) ((got >> 16) & 0xFF));
            const int dg = std::abs ((int) expected.getGreen() - (int) ((got >> 8) & 0xFF));
            const int db = std::abs ((int) expected.getBlue() - (int) (got & 0xFF));
            if (std::max ({ dr, dg, db }) > 4)
                ++differing;
        }

    // A few pixels may differ in the status line's text if detection spoke in between.
    EXPECT_LE (differing, covered.getWidth() * covered.getHeight() / 200)
        << differing << " of " << covered.getWidth() * covered.getHeight() << " pixels still show something else";

    app.shutdown();
}
#endif
//==============================================================================
// The computer is kept from sleeping while the image goes to the bootloader,
// and may sleep again once the update has ended, however it ended.
TEST (MainBoardUpdate, KeepsTheComputerAwakeUntilTheUpdateEnds)
{
    enum class Ending { complete, refusedChecksum, unplugged };
    const struct
    {
        Ending ending;
        const char* ends;
    } cases[] = {
        { Ending::complete, "Complete.\n\n" },
        { Ending::refusedChecksum, retryText.toRawUTF8() },
        { Ending::unplugged, "open the file again to retry the update.\n\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.ends);
        Rig rig;
        rig.kelto.setMode (Mode::updateMode);
        rig.start();
        rig.waitForStatus ("Kelto Bootloader Connected");
        rig.load();
        if (c.ending == Ending::refusedChecksum)
            rig.device.setFault (Fault::wrongChecksum, 0x04);
        if (c.ending == Ending::unplugged)
            rig.device.setUnplugAfterReports (2 + 1 + 2 * 5 + 2);

        rig.dialogs.answerConfirm (true);
        rig.dialogs.answerConfirm (false); // no Retry
        const auto before = rig.console();
        rig.clickUpdate();
        // Taken before the first report, held while the progress window shows.
        ASSERT_TRUE (runUntil ([&] { return progressWindow() != nullptr; }));
        EXPECT_EQ (rig.sleep.getHeld(), 1);
        EXPECT_EQ (rig.sleep.getEvents(), std::vector<juce::String> { "take the firmware update" });

        ASSERT_TRUE (rig.waitForUpdateToEnd());
        EXPECT_TRUE (rig.console().endsWith (c.ends)) << rig.console();
        EXPECT_EQ (rig.sleep.getHeld(), 0);
        EXPECT_EQ (rig.sleep.getEvents(), (std::vector<juce::String> { "take the firmware update", "release the firmware update" }));
        // Nothing about sleep in the console when the system could be asked.
        EXPECT_TRUE (rig.console().substring (before.length()).startsWith ("Updating..."));
    }
}

// Declined at the question: nothing runs, nothing is asked of the system.
TEST (MainBoardUpdate, AnUpdateNotStartedKeepsNothingAwake)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    rig.dialogs.answerConfirm (false);
    rig.clickUpdate();
    runFor (200);
    EXPECT_TRUE (rig.sleep.getEvents().empty());
}

// No system bus, no logind: said in the console, and the update goes on.
TEST (MainBoardUpdate, WhenTheComputerCannotBeKeptAwakeItIsSaidAndTheUpdateGoesOn)
{
    Rig rig;
    rig.sleep.refuse = true;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    rig.dialogs.answerConfirm (true);
    const auto before = rig.console();
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    EXPECT_EQ (rig.console(), before + "Note: the computer could not be kept from going to sleep during the firmware update: "
                                       "the system bus could not be reached. Keep it awake until this ends.\n\n"
                                       "Updating...Complete.\n\n");
    EXPECT_TRUE (rig.flashHoldsTheImage());
}


//==============================================================================
// Each flash goes into the journal with how it ended; the page shows the last
// one, as this computer's record.
TEST (MainBoardUpdate, EachFlashIsJournalledAndThePageShowsTheLast)
{
    auto& journal = kelto::Journal::get();
    const auto savedFolder = journal.getFolder();
    kelto::test::TempFolder state;
    journal.useFolder (state.get());

    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    EXPECT_EQ (rig.page().getLastFlashedLabel().getText(),
               "Last flashed from this computer (the Kelto does not report its version):\n"
               "main board: none recorded; voice cards: none recorded");
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    const auto checksum = EmulatedBootloader::referenceChecksum (rig.imageBytes.data(), rig.imageBytes.size());
    const auto imageLine = "Kelto main board firmware v1.2 (CRC: 0x" + FirmwareImage::checksumToText (checksum) + ") from mb.hex";
    rig.device.setFault (Fault::wrongChecksum, 0x04);
    rig.dialogs.answerConfirm (true);
    rig.dialogs.answerConfirm (true); // Retry, which completes
    rig.clickUpdate();
    ASSERT_TRUE (runUntil ([&] { return rig.console().endsWith ("Updating...Complete.\n\n"); }, 15000)) << rig.console();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    ASSERT_TRUE (journal.flush());

    std::vector<kelto::Journal::Entry> flashes;
    for (const auto& entry : kelto::Journal::read (state.get()))
        if (entry.what == kelto::journalText::mainBoardFlash)
            flashes.push_back (entry);
    ASSERT_EQ (flashes.size(), 2u);
    EXPECT_EQ (flashes[0].subject, imageLine);
    EXPECT_EQ (flashes[0].result, "failed: checksum mismatch: the Kelto reported 0x" + FirmwareImage::checksumToText (checksum ^ 1)
                                      + ", the image has 0x" + FirmwareImage::checksumToText (checksum));
    EXPECT_EQ (flashes[1].subject, imageLine);
    EXPECT_EQ (flashes[1].result, "complete");

    const auto label = rig.page().getLastFlashedLabel().getText();
    EXPECT_TRUE (label.contains ("main board v1.2 (mb.hex), " + flashes[1].time.formatted ("%Y-%m-%d %H:%M") + ", completed;")) << label;
    EXPECT_TRUE (label.endsWith ("voice cards: none recorded")) << label;

    journal.useFolder (savedFolder);
}

// A journal that cannot be written (a file where its folder should be) holds
// up nothing: the update goes through and says so.
TEST (MainBoardUpdate, AnUnwritableJournalDoesNotStopTheUpdate)
{
    auto& journal = kelto::Journal::get();
    const auto savedFolder = journal.getFolder();
    kelto::test::TempFolder scratch;
    const auto blocked = scratch.getFile ("state");
    ASSERT_TRUE (blocked.replaceWithText ("not a folder"));
    journal.useFolder (blocked.getChildFile ("KeltoUtil"));
    const int failedBefore = journal.getFailed();

    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    rig.start();
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();
    rig.dialogs.answerConfirm (true);
    const auto before = rig.console();
    rig.clickUpdate();
    ASSERT_TRUE (rig.waitForUpdateToEnd());
    EXPECT_EQ (rig.console(), before + "Updating...Complete.\n\n");
    EXPECT_TRUE (rig.flashHoldsTheImage());
    EXPECT_TRUE (journal.flush());
    EXPECT_GT (journal.getFailed(), failedBefore);

    journal.useFolder (savedFolder);
}

// Last in this program: once the quit request has been taken, the message
// loop that the other tests run stops for good.
TEST (MainBoardUpdate, SuccessfulUpdateThroughTheApplication)
{
    Rig rig;
    rig.kelto.setMode (Mode::updateMode);
    // Slow enough answers that the update outlasts a detection interval.
    rig.device.setAnswerDelayMs (60);

    EmulatedApp app (rig);
    app.initialise ({});
    rig.gui = dynamic_cast<GUI*> (app.getMainWindow()->getContentComponent());
    ASSERT_NE (rig.gui, nullptr);
    rig.waitForStatus ("Kelto Bootloader Connected");
    rig.load();

    const auto before = rig.console();
    rig.clickUpdate();
    EXPECT_EQ (rig.console(), before + "Updating...");

    // The modal progress window is up, without buttons; detection is paused.
    auto* window = progressWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Updating...");
    EXPECT_EQ (window->getNumButtons(), 0);
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (rig.gui->updateInProgress);
    EXPECT_FALSE (rig.gui->isTimerRunning());
    EXPECT_FALSE (rig.page().getUpdateButton().isEnabled());

    // Another Kelto's MIDI port appears: detection would now say "Kelto
    // Connected", but the status stays as it was for as long as the update runs.
    // Paused, detection does not look at all (where it would have, once over).
    const int listings = rig.kelto.getInputListings();
    rig.kelto.setInputPorts ({ { EmulatedKelto::kPortName, true }, { "Kelto MIDI 2", false } });
    rig.kelto.setOutputPorts ({ { EmulatedKelto::kPortName, true }, { "Kelto MIDI 2", false } });
    runFor (GUI::kDetectionIntervalMs + 300);
    EXPECT_EQ (rig.kelto.getInputListings(), listings);
    ASSERT_TRUE (rig.gui->updateInProgress) << "the update ended too early to show the paused detection";
    EXPECT_EQ (rig.status(), "Kelto Bootloader Connected");
    EXPECT_FALSE (rig.gui->midiConnected);

    // Quitting is refused while it runs, and a close says why.
    app.systemRequestedQuit();
    app.getMainWindow()->closeButtonPressed();
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    // Each of the two requests is answered by the same explanation, over the
    // progress window; closing them leaves the progress window on top (or none,
    // when the update has ended meanwhile: under Wine each window closed holds
    // the message thread 2 s, docs/windows-notes.md).
    int explained = 0;
    ASSERT_TRUE (runUntil ([&] {
        auto* top = progressWindow();
        if (top != nullptr && top != window)
        {
            EXPECT_EQ (top->getName(), "A firmware update is running");
            top->exitModalState (0);
            ++explained;
        }
        return explained == 2 && (progressWindow() == window || progressWindow() == nullptr);
    }));


    ASSERT_TRUE (rig.waitForUpdateToEnd());
    EXPECT_EQ (rig.console(), before + "Updating...Complete.\n\n");
    EXPECT_TRUE (rig.flashHoldsTheImage());
    EXPECT_TRUE (rig.device.wasGoodbyeReceived());
    EXPECT_EQ (rig.device.getOpenHandles(), 0);
    EXPECT_FALSE (rig.page().getUpdateButton().isEnabled());

    // Detection runs again at its interval and sees the new port.
    EXPECT_TRUE (rig.gui->isTimerRunning());
    EXPECT_EQ (rig.gui->getTimerInterval(), 1000);
    rig.waitForStatus ("Kelto Connected");

    // And now quitting works: the same request that was ignored is taken.
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    app.systemRequestedQuit();
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    app.shutdown();
}
