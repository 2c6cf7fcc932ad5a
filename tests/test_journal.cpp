// The journal: its lines, their order, its rotation by size, a folder it
// cannot write, and what the firmware page says from it.
#include "TestSupport.h"
#include "common/SafeFile.h"
#include "journal/Journal.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kelto::Journal;
using kelto::test::TempFolder;

namespace
{
juce::StringArray linesOf (const juce::File& file)
{
    juce::StringArray lines;
    file.readLines (lines);
    lines.removeEmptyStrings();
    return lines;
}
} // namespace

TEST (Journal, EachRecordIsOneLineOfFourFieldsInOrder)
{
    TempFolder folder;
    const auto before = juce::Time::getCurrentTime() - juce::RelativeTime::seconds (1);
    {
        Journal journal ({ folder.get() });
        journal.record ("Send to Synth", "A07 Pluck 1", "Sent to A07, read back identical.");
        // A summary of several lines, and a name with a tab in it, stay one line of four fields.
        journal.record ("Restore All", "/home/o/dumps\tnew", "Restored 3 of 3 patches.\nAll identical.\n");
        journal.record ("file write", "", "written, 0 bytes");
        ASSERT_TRUE (journal.flush());
        EXPECT_EQ (journal.getFailed(), 0);
        EXPECT_EQ (journal.getDropped(), 0);
    }

    const auto lines = linesOf (folder.getFile ("journal.log"));
    ASSERT_EQ (lines.size(), 3) << lines.joinIntoString ("|");
    const auto entries = Journal::read (folder.get());
    ASSERT_EQ (entries.size(), 3u);

    const struct
    {
        const char* what;
        const char* subject;
        const char* result;
    } expected[] = {
        { "Send to Synth", "A07 Pluck 1", "Sent to A07, read back identical." },
        { "Restore All", "/home/o/dumps new", "Restored 3 of 3 patches. All identical." },
        { "file write", "", "written, 0 bytes" },
    };
    for (size_t i = 0; i < entries.size(); ++i)
    {
        SCOPED_TRACE (lines[(int) i]);
        EXPECT_EQ (entries[i].what, expected[i].what);
        EXPECT_EQ (entries[i].subject, expected[i].subject);
        EXPECT_EQ (entries[i].result, expected[i].result);
        EXPECT_GE (entries[i].time, before);
        EXPECT_LE (entries[i].time, juce::Time::getCurrentTime() + juce::RelativeTime::seconds (1));
    }
}

// Past its size limit the file is moved aside to .1 (and .1 to .2); the oldest
// goes, the newest lines are all there, in order, and no file passes the limit.
TEST (Journal, RotatesBySizeKeepingTheNewestLines)
{
    TempFolder folder;
    constexpr int kLines = 200;
    constexpr juce::int64 kLimit = 2000;
    {
        Journal journal ({ folder.get(), kLimit, 2 });
        for (int i = 0; i < kLines; ++i)
            journal.record ("file write", "/tmp/p" + juce::String (i).paddedLeft ('0', 3) + ".syx", "written, 100 bytes");
        ASSERT_TRUE (journal.flush (10000));
        EXPECT_EQ (journal.getFailed(), 0);
    }

    for (const auto* name : { "journal.log", "journal.log.1", "journal.log.2" })
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (folder.getFile (name).existsAsFile());
        EXPECT_LE (folder.getFile (name).getSize(), kLimit);
    }
    EXPECT_FALSE (folder.getFile ("journal.log.3").exists());

    const auto entries = Journal::read (folder.get());
    ASSERT_GT (entries.size(), 20u);
    ASSERT_LT (entries.size(), (size_t) kLines); // some were rotated away
    // Consecutive, ending with the last one recorded.
    const int first = kLines - (int) entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ (entries[i].subject, "/tmp/p" + juce::String (first + (int) i).paddedLeft ('0', 3) + ".syx");
}

// A state folder that cannot be made (a file stands where it should be): the
// lines are lost and counted, the work is not held up, and a file write the
// journal records still writes its file.
TEST (Journal, AFolderItCannotWriteCostsTheLinesNotTheWork)
{
    TempFolder scratch;
    const auto blocked = scratch.getFile ("state");
    ASSERT_TRUE (blocked.replaceWithText ("not a folder"));

    auto& journal = Journal::get();
    const auto saved = journal.getFolder();
    journal.useFolder (blocked.getChildFile ("KeltoUtil"));

    const auto target = scratch.getFile ("patch.syx");
    const char bytes[] = { '\xF0', '\x01', '\xF7' };
    const auto written = kelto::files::writeFileSafely (target, bytes, sizeof (bytes));
    EXPECT_TRUE (written.wasOk()) << written.getErrorMessage();
    EXPECT_EQ (target.getSize(), 3);

    EXPECT_TRUE (journal.flush());
    EXPECT_GE (journal.getFailed(), 1);
    EXPECT_TRUE (journal.getLastFailure().contains (blocked.getFullPathName())) << journal.getLastFailure();
    EXPECT_EQ (blocked.loadFileAsString(), "not a folder");
    journal.useFolder (saved);
}

// Every file written through the safe path is journalled with its result, a
// refused one too.
TEST (Journal, FileWritesAreRecordedWithTheirResult)
{
    TempFolder scratch, state;
    auto& journal = Journal::get();
    const auto saved = journal.getFolder();
    journal.useFolder (state.get());

    const auto good = scratch.getFile ("one.syx");
    const auto refused = scratch.get(); // a folder's name
    const char bytes[] = { '\xF0', '\xF7' };
    EXPECT_TRUE (kelto::files::writeFileSafely (good, bytes, 2).wasOk());
    EXPECT_TRUE (kelto::files::writeFileSafely (refused, bytes, 2).failed());
    ASSERT_TRUE (journal.flush());
    journal.useFolder (saved);

    const auto entries = Journal::read (state.get());
    ASSERT_EQ (entries.size(), 2u);
    EXPECT_EQ (entries[0].what, "file write");
    EXPECT_EQ (entries[0].subject, good.getFullPathName());
    EXPECT_EQ (entries[0].result, "written, 2 bytes");
    EXPECT_EQ (entries[1].subject, refused.getFullPathName());
    EXPECT_TRUE (entries[1].result.startsWith ("failed: ")) << entries[1].result;
}

TEST (Journal, TheStateFolderFollowsTheXdgRules)
{
#if JUCE_LINUX
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const char* savedValue = std::getenv ("XDG_STATE_HOME");
    const std::string saved = savedValue != nullptr ? savedValue : "";

    const struct
    {
        const char* value; // nullptr: unset
        juce::File expected;
    } cases[] = {
        { "/srv/state", juce::File ("/srv/state/KeltoUtil") },
        { nullptr, home.getChildFile (".local/state/KeltoUtil") },
        { "", home.getChildFile (".local/state/KeltoUtil") },
        { "relative/state", home.getChildFile (".local/state/KeltoUtil") }, // only absolute paths count
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            setenv ("XDG_STATE_HOME", c.value, 1);
        else
            unsetenv ("XDG_STATE_HOME");
        EXPECT_EQ (Journal::defaultFolder(), c.expected);
    }
    if (savedValue != nullptr)
        setenv ("XDG_STATE_HOME", saved.c_str(), 1);
    else
        unsetenv ("XDG_STATE_HOME");
#else
    GTEST_SKIP() << "the XDG rules are Linux's";
#endif
}

// The firmware page's words, from the last line of each kind.
TEST (Journal, LastFlashedSaysWhatThisComputerFlashed)
{
    const auto at = juce::Time (2026, 11, 18, 2, 40); // months count from 0
    const Journal::Entry mainBoard { at, kelto::journalText::mainBoardFlash, "Kelto main board firmware v1.2 (CRC: 0x1A2B3C4D) from mb.hex",
                                     kelto::journalText::complete };
    const Journal::Entry voiceCard { at, kelto::journalText::voiceCardFlash, "Kelto voice card firmware v3.0 (CRC: 0x00000001) from vc.hex",
                                     kelto::journalText::failed ("Failed: the Kelto was disconnected after block 2 of 9.") };

    const juce::String header = "Last flashed from this computer (the Kelto does not report its version):\n";
    EXPECT_EQ (kelto::journalText::lastFlashed (std::nullopt, std::nullopt), header + "main board: none recorded; voice cards: none recorded");
    EXPECT_EQ (kelto::journalText::lastFlashed (mainBoard, voiceCard),
               header + "main board v1.2 (mb.hex), 2026-12-18 02:40, completed; voice cards v3.0 (vc.hex), 2026-12-18 02:40, did not complete");
    EXPECT_EQ (voiceCard.result, "failed: the Kelto was disconnected after block 2 of 9.");
}

// What the page asks for comes from the journal's folder the first time, and
// from this process's own lines once it has recorded one.
TEST (Journal, LastOfAKindReadsEarlierRunsThenItsOwn)
{
    TempFolder state;
    {
        Journal earlier ({ state.get() });
        earlier.record (kelto::journalText::mainBoardFlash, "Kelto main board firmware v1.1 (CRC: 0x1) from old.hex", "complete");
        earlier.record ("Send to Synth", "A01 Init", "Sent.");
        ASSERT_TRUE (earlier.flush());
    }

    Journal journal ({ state.get() });
    const auto found = journal.last (kelto::journalText::mainBoardFlash);
    ASSERT_TRUE (found.has_value());
    EXPECT_TRUE (found->subject.endsWith ("from old.hex"));
    EXPECT_FALSE (journal.last (kelto::journalText::voiceCardFlash).has_value());

    journal.record (kelto::journalText::mainBoardFlash, "Kelto main board firmware v1.2 (CRC: 0x2) from new.hex", "failed: no answer");
    const auto now = journal.last (kelto::journalText::mainBoardFlash);
    ASSERT_TRUE (now.has_value());
    EXPECT_TRUE (now->subject.endsWith ("from new.hex"));
    EXPECT_EQ (now->result, "failed: no answer");
}
