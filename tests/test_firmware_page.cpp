/*
 * Drives the firmware page through its buttons on an emulated Kelto and checks the console text,
 * the loaded-image state and the update question. The fixture starts a GUI, queues an answer for
 * the file dialog, clicks "Open File" and runs the message loop until the dialog has been asked
 * for. Images are small HEX files, fixtures or built on the spot, with "abcd" at 0 and a header at
 * 4 in the written ones. Tests that compare the whole console start a new GUI for each case, since
 * console text accumulates; the others compare with what was there before the load.
 */
#include "gui/firmware/firmwarePage.h"
#include "GuiTestSupport.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// A newly started GUI's console already holds this text, so comparisons of the whole console put
// it in front of what the load adds.
const juce::String kBanner = "Vintrabel Kelto Firmware Update Utility v0.5\n\n";

// The page names the file without its folder, so callers pass the bare file name. The two spaces
// before "Verify" are part of the exact text compared.
juce::String noDataText (const juce::String& name)
{
    return "No address within range in file: " + name
           + ".  Verify the correct firmware image was specified and is designed for your device.\n\n";
}

// Collects what is written to the JUCE log while it lives, so that a test can show a refusal went
// to the console and not to the log. JUCE keeps only a raw pointer to the current logger, so the
// destructor must clear it before the object goes.
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override { lines.add (message); }
    juce::StringArray lines;
};

// A GUI on the emulated Kelto, with its firmware page driven through the real buttons.
class FirmwarePageTest : public kelto::test::GuiTest
{
protected:
    // Bound once, to the page of the GUI that this first start() makes. A test that calls start()
    // again must fetch the page from gui instead of using this reference.
    firmwarePage& page = start().getFirmwarePage();

    // Clicks "Open File" (answering the dialog with file, or cancelling) and waits for the click to be handled.
    void open (std::optional<juce::File> file)
    {
        dialogs.answer (std::move (file));
        // Taken before the click, so that the wait ends on this dialog and not on an earlier one.
        // triggerClick only posts the click; it is handled once the message loop runs.
        const auto asked = dialogs.requests.size();
        page.getOpenButton().triggerClick();
        // A failed ASSERT here returns from open() only, so the calling test carries on after it.
        ASSERT_TRUE (kelto::test::runUntil ([&] { return dialogs.requests.size() > asked; }));
        kelto::test::runFor (20);
    }

    // A HEX file with "abcd" at 0 and the given header after it.
    juce::File writeImage (const juce::String& name, const std::string& tag, uint8_t major, uint8_t minor)
    {
        // Four data bytes plus a 19-byte header make 23. The header gives an image size of 4, so
        // the checksum covers only "abcd", whatever the tag and version: the words 0x6261 and
        // 0x6463 give (0x6261 * 2) ^ 0x6463 = 0xA0A1.
        std::vector<uint8_t> bytes { 'a', 'b', 'c', 'd' };
        bytes.resize (23);
        kelto::test::putHeader (bytes, 4, tag, major, minor, 4, 64);
        return writeText (name, kelto::test::toHex (bytes));
    }

    juce::File writeText (const juce::String& name, const std::string& text)
    {
        auto file = folder.getFile (name);
        file.replaceWithText (juce::String (text));
        return file;
    }

    // Checks the rule that ties the page together: "Update Firmware" is enabled exactly when an
    // image of either kind is loaded, and "Open File" stays enabled throughout. The text in when
    // names the step in a failure message.
    void expectState (bool voiceCard, bool mainBoard, const char* when)
    {
        EXPECT_EQ (page.isVoiceCardImageLoaded(), voiceCard) << when;
        EXPECT_EQ (page.isMainBoardImageLoaded(), mainBoard) << when;
        EXPECT_EQ (page.getUpdateButton().isEnabled(), voiceCard || mainBoard) << when;
        EXPECT_TRUE (page.getOpenButton().isEnabled()) << when;
    }
};
} // namespace

// Pins down the layout, colours and texts of the page before any load, and that a resize moves
// neither button.
TEST_F (FirmwarePageTest, ConstructedWithNoImage)
{
    // The tabs resize the page they show; its own size is what the constructor set.
    firmwarePage standalone (*gui);
    EXPECT_EQ (standalone.getWidth(), 600);
    EXPECT_EQ (standalone.getHeight(), 300);

    // Holds references to the page's own buttons, so the bounds listed here serve both for the
    // first check and for the one after the resize.
    const struct
    {
        juce::TextButton& button;
        const char* text;
        juce::Rectangle<int> bounds;
    } buttons[] = {
        { page.getOpenButton(), "Open File", { 152, 32, 144, 32 } },
        { page.getUpdateButton(), "Update Firmware", { 320, 32, 144, 32 } },
    };
    for (auto& b : buttons)
    {
        EXPECT_EQ (b.button.getName(), "new button");
        EXPECT_EQ (b.button.getButtonText(), b.text);
        EXPECT_EQ (b.button.getBounds(), b.bounds) << b.text;
        // The top byte is alpha, so 0x00 makes the normal background fully transparent, while the
        // "on" colour below is opaque.
        EXPECT_EQ (b.button.findColour (juce::TextButton::buttonColourId), juce::Colour (0x00073642));
        EXPECT_EQ (b.button.findColour (juce::TextButton::buttonOnColourId), juce::Colour (0xFF586E75));
        EXPECT_EQ (b.button.findColour (juce::TextButton::textColourOffId), juce::Colour (0xFFEEE8D5));
        EXPECT_EQ (b.button.findColour (juce::TextButton::textColourOnId), juce::Colour (0xFFEEE8D5));
    }
    expectState (false, false, "at construction");

    // The buttons have fixed positions: a larger page must leave them where the constructor put
    // them.
    page.setSize (900, 700);
    EXPECT_EQ (page.getOpenButton().getBounds(), buttons[0].bounds);
    EXPECT_EQ (page.getUpdateButton().getBounds(), buttons[1].bounds);
}

// Each kind of load, from a fresh page: the console text to the character and the page's state.
TEST_F (FirmwarePageTest, ConsoleTextOfEachLoad)
{
    struct Case
    {
        juce::File file;
        juce::String text;
        bool voiceCard, mainBoard;
    };

    const auto fixture = [] (const char* n) { return kelto::test::fixture (juce::String ("hex/") + n); };
    // The version parts are plain numbers, so 1.10 is minor version ten. The record in notag.hex
    // is well formed (4 + 1 + 2 + 3 + 4 = 0x0E, and 0x100 - 0x0E = 0xF2) and is refused only for
    // lacking a tag. tag_at_buffer_end.hex does have a tag, but its header does not fit in the
    // buffer; the page gives both the same message.
    const Case cases[] = {
        { fixture ("mb.hex"), "Loading file mb.hex\nKelto main board firmware v1.2 (CRC: 0xA0A1)\n\n", false, true },
        { fixture ("vc2.hex"), "Loading file vc2.hex\nKelto voice card firmware v1.10 (CRC: 0xA0A1)\n\n", true, false },
        { writeImage ("mb2.hex", "KeltoMB2", 0, 0), "Loading file mb2.hex\nKelto main board firmware v0.0 (CRC: 0xA0A1)\n\n", false, true },
        { writeImage ("vox.HEX", "KeltoVox", 255, 7), "Loading file vox.HEX\nKelto voice card firmware v255.7 (CRC: 0xA0A1)\n\n", true, false },
        { fixture ("out_of_range_only.hex"), "Loading file out_of_range_only.hex\n" + noDataText ("out_of_range_only.hex"), false, false },
        { writeText ("empty file.hex", ""), "Loading file empty file.hex\n" + noDataText ("empty file.hex"), false, false },
        { fixture ("blank_line_before_eof.hex"), "Loading file blank_line_before_eof.hex\nError in file blank_line_before_eof.hex\n\n", false, false },
        { writeText ("notag.hex", ":0400000001020304F2\n"), "Loading file notag.hex\nNot a valid Kelto firmware file. \n\n", false, false },
        { fixture ("tag_at_buffer_end.hex"), "Loading file tag_at_buffer_end.hex\nNot a valid Kelto firmware file. \n\n", false, false },
    };

    for (const auto& c : cases)
    {
        // A new GUI for each case gives an empty page and a console with only the banner, so the
        // text can be compared whole.
        start();
        auto& freshPage = gui->getFirmwarePage();
        dialogs.answer (c.file);
        const auto asked = dialogs.requests.size();
        freshPage.getOpenButton().triggerClick();
        ASSERT_TRUE (kelto::test::runUntil ([&] { return dialogs.requests.size() > asked; }));

        EXPECT_EQ (dialogs.requests.back().kind, "open");
        EXPECT_EQ (dialogs.requests.back().title, "Open...");
        EXPECT_EQ (dialogs.requests.back().patterns, "*.hex");
        EXPECT_EQ (gui->getConsole().getText(), kBanner + c.text) << c.file.getFileName();
        EXPECT_EQ (freshPage.isVoiceCardImageLoaded(), c.voiceCard) << c.file.getFileName();
        EXPECT_EQ (freshPage.isMainBoardImageLoaded(), c.mainBoard) << c.file.getFileName();
        EXPECT_EQ (freshPage.getUpdateButton().isEnabled(), c.voiceCard || c.mainBoard) << c.file.getFileName();
    }
}

// Loads one after another: the state always follows the last completed load.
TEST_F (FirmwarePageTest, StateFollowsTheLastLoad)
{
    const auto mb = kelto::test::fixture ("hex/mb.hex");
    const auto vc = kelto::test::fixture ("hex/vc2.hex");
    const auto bad = kelto::test::fixture ("hex/blank_line_before_eof.hex");
    const auto noHeader = writeText ("notag.hex", ":0400000001020304F2\n");

    // The two kinds exclude each other: loading one must clear the flag of the other, in both
    // orders.
    open (mb);
    expectState (false, true, "main board");
    open (vc);
    expectState (true, false, "voice card after main board");
    open (mb);
    expectState (false, true, "main board after voice card");
    // Reading a file wipes the earlier image even when the read then fails, so the page must drop
    // its loaded state too. Each bad file below therefore follows a good one, which gives it
    // something to clear.
    open (bad);
    expectState (false, false, "bad line after a good file");
    open (vc);
    open (noHeader);
    expectState (false, false, "no header after a good file");
    open (mb);
    open (kelto::test::fixture ("hex/out_of_range_only.hex"));
    expectState (false, false, "no data after a good file");

    EXPECT_TRUE (console().endsWith ("Loading file out_of_range_only.hex\n" + noDataText ("out_of_range_only.hex")));
    EXPECT_FALSE (console().contains (kelto::test::fixture ("hex").getFullPathName())); // the name only, never the folder
}

// A cancelled dialog and a file that cannot be opened leave everything as it was.
// Every refusal reaches the console, and the loaded image stays usable. What
// is not a regular file or is too large is refused before it is read.
TEST_F (FirmwarePageTest, CancelAndUnopenableFileChangeNothing)
{
    CapturingLogger logger;
    open (kelto::test::fixture ("hex/vc2.hex"));
    // The baseline for all cases below: without a loaded image, "nothing changed" would prove
    // little.
    ASSERT_TRUE (page.isVoiceCardImageLoaded());

    const auto missing = folder.getFile ("gone.hex");
    // A path that goes on below a regular file, which POSIX systems report as "Not a directory"
    // and not as a missing file.
    const auto underAFile = kelto::test::fixture ("hex/mb.hex").getChildFile ("x.hex");

    struct Case
    {
        const char* what;
        std::optional<juce::File> answer;
        juce::String says; // empty: nothing at all
    };
    std::vector<Case> cases = {
        { "cancelled", std::nullopt, {} },
        { "no such file", missing, "It does not exist." },
       #if JUCE_WINDOWS
        { "path below a file", underAFile, "It does not exist." }, // Windows: the path is not found
       #else
        { "path below a file", underAFile, "It is unreadable: Not a directory." },
       #endif
        { "a folder", folder.get(), "It is a folder, not a file." },
    };
   #if ! JUCE_WINDOWS
    // Windows lets only administrators (or developer mode) make symbolic links.
    const auto dangling = folder.getFile ("dangling.hex");
    // The link itself exists but its target does not, and the page must judge the target: it says
    // that the file does not exist.
    ASSERT_EQ (::symlink (folder.getFile ("nowhere").getFullPathName().toRawUTF8(), dangling.getFullPathName().toRawUTF8()), 0);
    const auto loop = folder.getFile ("loop.hex");
    ASSERT_EQ (::symlink (loop.getFullPathName().toRawUTF8(), loop.getFullPathName().toRawUTF8()), 0);
    cases.push_back ({ "dangling link", dangling, "It does not exist." });
    cases.push_back ({ "link to itself", loop, "It is unreadable: Too many levels of symbolic links." });

    // A FIFO with no writer would block the open for ever, /dev/zero would
    // fill the memory, a huge file would be read whole: none is opened.
    const auto fifo = folder.getFile ("fifo.hex");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
    const auto zero = folder.getFile ("zero.hex");
    // A link to a device must be refused like the device itself, so the check has to follow links.
    ASSERT_EQ (::symlink ("/dev/zero", zero.getFullPathName().toRawUTF8()), 0);
    const auto huge = folder.getFile ("huge.hex");
    ASSERT_TRUE (huge.create());
    // Extends the empty file to 2^30 bytes, shown as 1.0 GB and 64 times the 16 MB limit.
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) 1 << 30), 0); // sparse, takes no disk
    cases.push_back ({ "FIFO", fifo, "It is not a regular file (a device, FIFO or socket), so it is not read." });
    cases.push_back ({ "link to /dev/zero", zero, "It is not a regular file (a device, FIFO or socket), so it is not read." });
    cases.push_back ({ "1 GB", huge, "It is too large (1.0 GB; at most 16.0 MB is taken)." });
   #endif

    for (const auto& c : cases)
    {
        // Taken afresh for each case, as the messages of earlier refusals stay in the console.
        const auto before = console();
        const auto checksum = page.getImage().checksum;
        logger.lines.clear();

        open (c.answer);

        // A cancelled dialog has no file, so its empty text must select the first branch: the
        // other one dereferences the answer.
        const auto expected = c.says.isEmpty() ? before
                                               : before + "Error: Could not open file " + c.answer->getFileName() + "\n" + c.says + "\n\n";
        EXPECT_EQ (console(), expected) << c.what;
        expectState (true, false, c.what);
        EXPECT_EQ (page.getImage().header, 4) << c.what;
        EXPECT_EQ (page.getImage().checksum, checksum) << c.what;
        // readHex begins by filling the buffer with 0xFF, and none of these files holds an 'a' to
        // put back, so finding it here shows that the image was not touched.
        EXPECT_EQ (page.getImage().data[0], 'a') << c.what;
        EXPECT_TRUE (logger.lines.isEmpty()) << c.what << ": " << logger.lines.joinIntoString ("; ");
    }
}

// A file whose records do not follow each other loads as before, with one more console
// line saying where it stops following; the question before the update repeats that line.
TEST_F (FirmwarePageTest, RecordsThatAreNotContiguousAreSaidOnLoadAndInTheQuestion)
{
    using kelto::test::dataRecord;
    using kelto::test::extendedLinear;

    // "abcd" and a voice-card header at 4: 23 bytes in two records, then what each case adds.
    std::vector<uint8_t> bytes { 'a', 'b', 'c', 'd' };
    bytes.resize (23);
    kelto::test::putHeader (bytes, 4, "KeltoVC2", 1, 3, 4, 64);
    const std::string lines = dataRecord (0, { bytes.begin(), bytes.begin() + 16 }) + "\n"
                              + dataRecord (16, { bytes.begin() + 16, bytes.end() }) + "\n";
    const std::vector<uint8_t> xy { 'x', 'y' };

    struct Case
    {
        const char* what;
        std::string text;
        juce::String note; // the line, or empty for none
    };
    const Case cases[] = {
        { "contiguous", lines + dataRecord (23, xy) + "\n", {} },
        { "gap", lines + dataRecord (0x40, xy) + "\n",
          "Note: the records are not contiguous from line 3: the data addressed 0x40 and all after it is placed from 0x17, right after the record before it." },
        { "jump back", lines + dataRecord (2, xy) + "\n",
          "Note: the records are not contiguous from line 3: the data addressed 0x2 and all after it is placed from 0x17, right after the record before it." },
        { "address record in the middle", lines + extendedLinear (0) + "\n" + dataRecord (23, xy) + "\n",
          "Note: the records are not contiguous from line 4: the data addressed 0x17 and all after it is placed from 0x0, right after the record before it." },
    };

    for (const auto& c : cases)
    {
        start();
        auto& freshPage = gui->getFirmwarePage();
        dialogs.answer (writeText ("vc.hex", c.text + ":00000001FF\n"));
        freshPage.getOpenButton().triggerClick();
        // Loading is the sign that the click was handled, which works because the page is new and
        // starts with no image.
        ASSERT_TRUE (kelto::test::runUntil ([&] { return freshPage.isVoiceCardImageLoaded(); })) << c.what;

        // The checksum is read from the image because it is not the same in all cases: the last
        // one overwrites "ab" with "xy", and "xycd" gives (0x7978 * 2) ^ 0x6463 = 0x9693 instead
        // of 0xA0A1.
        const auto loaded = "Loading file vc.hex\nKelto voice card firmware v1.3 (CRC: 0x"
                            + freshPage.getImage().getChecksumText() + ")\n\n";
        EXPECT_EQ (gui->getConsole().getText(), kBanner + loaded + (c.note.isEmpty() ? juce::String() : c.note + "\n\n")) << c.what;
        // The note is a warning only and must not block the update.
        EXPECT_TRUE (freshPage.getUpdateButton().isEnabled()) << c.what;

        // The question says the same, and no keeps everything as it was.
        dialogs.answerConfirm (false);
        const auto asked = dialogs.questions.size();
        // Calls the question directly, without the update button, so that the refusal can be
        // checked through the return value.
        EXPECT_FALSE (freshPage.confirmUpdate()) << c.what;
        ASSERT_EQ (dialogs.questions.size(), asked + 1) << c.what;
        const auto& message = dialogs.questions.back().message;
        EXPECT_TRUE (message.startsWith ("Update the Kelto's voice card firmware from vc.hex?\n\nKelto voice card firmware v1.3 (CRC: 0x"))
            << message;
        EXPECT_TRUE (message.endsWith ("Do not switch the Kelto off or unplug it until the update has finished.")) << message;
        // Checked both ways, so a contiguous file must not bring up a note in the question.
        EXPECT_EQ (message.contains ("Note: "), c.note.isNotEmpty()) << c.what;
        if (c.note.isNotEmpty())
            EXPECT_TRUE (message.contains (c.note + "\n\n")) << message;
        EXPECT_TRUE (gui->getConsole().getText().endsWith ("Update not started.\n\n")) << c.what;
        // Declining must leave the image loaded and ready for another try.
        EXPECT_TRUE (freshPage.getUpdateButton().isEnabled()) << c.what;
    }
}
