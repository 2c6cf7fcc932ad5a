// The core's file rules, against the real system: writes that fail leave the
// old file byte for byte and nothing beside it, what is not a regular file is
// neither written over nor read, and patch files hold exactly one patch.
#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"
#include "patch/PatchRestore.h"
#include "patch/patchData.h"
#include "SmallDisk.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <vector>

#if ! JUCE_WINDOWS
 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using kelto::test::TempFolder;
namespace files = kelto::files;

namespace
{
using Bytes = std::vector<juce::uint8>;

Bytes bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        return {};
    const auto* d = static_cast<const juce::uint8*> (block.getData());
    return Bytes (d, d + block.getSize());
}

void put (const juce::File& file, const Bytes& bytes)
{
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size())) << file.getFullPathName();
}

#if ! JUCE_WINDOWS
// Every name in the folder, hidden ones too (a left temporary file would be hidden).
juce::StringArray entriesOf (const juce::File& folder)
{
    juce::StringArray names;
    if (DIR* d = ::opendir (folder.getFullPathName().toRawUTF8()))
    {
        while (const auto* e = ::readdir (d))
            if (juce::String (e->d_name) != "." && juce::String (e->d_name) != "..")
                names.add (e->d_name);
        ::closedir (d);
    }
    names.sort (false);
    return names;
}

#endif

// A dump as the Kelto sends it: F0, header, flag, slot, 16 name pairs, a body
// (128 parameters as nibble pairs: 295 bytes in all), F7.
Bytes dump (juce::uint8 flag, juce::uint8 slot, const juce::String& name, int bodyBytes = 256)
{
    Bytes d { 0xF0, 0x7D, 0x00, 0x7F, flag, slot };
    const auto padded = name.paddedRight (' ', 16);
    for (int i = 0; i < 16; ++i)
    {
        const auto c = (juce::uint8) padded[i];
        d.push_back ((juce::uint8) (c >> 4));
        d.push_back ((juce::uint8) (c & 0x0F));
    }
    for (int i = 0; i < bodyBytes; ++i)
        d.push_back ((juce::uint8) (i * 5 & 0x7F));
    d.push_back (0xF7);
    return d;
}

const Bytes kOld = dump (0x40, 5, "Old and good");
const Bytes kNew = dump (0x41, 6, "New", 4000);

#if ! JUCE_WINDOWS
// The soft file-size limit for as long as it lives, with SIGXFSZ ignored so the
// write fails with EFBIG instead of ending the process, as a shell's
// `ulimit -f` with the signal trapped gives a program. Lowered in this process
// rather than a forked child: the test process has JUCE's threads, and a
// child of a threaded process may only make async-signal-safe calls.
class FileSizeLimit
{
public:
    explicit FileSizeLimit (rlim_t bytes)
    {
        ::getrlimit (RLIMIT_FSIZE, &saved);
        oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, oldHandler);
    }

private:
    rlimit saved {};
    void (*oldHandler) (int) = nullptr;
};
#endif
} // namespace

#if ! JUCE_WINDOWS
//==============================================================================
// Each failure the system can give a write, made real: the old file keeps its
// bytes and nothing else appears in its folder.
TEST (SafeFile, AFailedWriteLeavesTheOldFileAndNothingElse)
{
    kelto::test::SmallDisk disk;
    if (! disk.mounted)
        GTEST_SKIP() << disk.refusal;

    const auto target = disk.folder.getFile ("good.syx");
    put (target, kOld);

    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        const char* reason;
    };
    const Case cases[] = {
        { "disk full", [&] { disk.fill(); }, "No space left on device" },
        { "file size limit", [&] { disk.folder.getFile ("filler").deleteFile(); }, "File too large" },
        { "read-only", [&] { disk.remountReadOnly(); }, "Read-only file system" },
    };

    for (const auto& c : cases)
    {
        c.arrange();
        const auto before = entriesOf (disk.folder.get());

        juce::Result written = juce::Result::ok();
        if (juce::String (c.what) == "file size limit")
        {
            FileSizeLimit limit (1024); // the new file is 4 kB: the write is cut short
            written = files::writeFileSafely (target, kNew.data(), kNew.size());
        }
        else
        {
            written = files::writeFileSafely (target, kNew.data(), kNew.size());
        }

        ASSERT_TRUE (written.failed()) << c.what;
        EXPECT_TRUE (written.getErrorMessage().contains (target.getFullPathName())) << written.getErrorMessage();
        EXPECT_TRUE (written.getErrorMessage().contains (c.reason)) << c.what << ": " << written.getErrorMessage();
        EXPECT_EQ (bytesOf (target), kOld) << c.what;
        EXPECT_EQ (entriesOf (disk.folder.get()), before) << c.what;
    }
}

// What is in the target's place and cannot be written over is refused, and stays.
TEST (SafeFile, RefusesWhatIsNotARegularFile)
{
    TempFolder folder;
    const auto fifo = folder.getFile ("fifo.syx");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
    const auto device = folder.getFile ("null.syx");
    ASSERT_TRUE (juce::File ("/dev/null").createSymbolicLink (device, false));
    const auto sub = folder.getFile ("sub.syx");
    ASSERT_TRUE (sub.getChildFile ("keep").create());
    const auto plain = folder.getFile ("plain");
    put (plain, kOld);

    struct Case
    {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        { files::nativePath (fifo), "not a regular file" },
        { files::nativePath (device), "not a regular file" },
        { files::nativePath (sub), "is a folder" },
        { files::nativePath (folder.get()) + "/new/", "folder's name" },
        { files::nativePath (plain) + "/p.syx", "Not a directory" },
        { files::nativePath (folder.get()) + "/missing/p.syx", "No such file or directory" },
    };

    const auto before = entriesOf (folder.get());
    for (const auto& c : cases)
    {
        const auto written = files::writeFileSafely (c.path, kNew.data(), kNew.size());
        ASSERT_TRUE (written.failed()) << c.path;
        EXPECT_TRUE (written.getErrorMessage().contains (c.reason)) << written.getErrorMessage();
    }

    struct stat st {};
    ASSERT_EQ (::stat (fifo.getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_TRUE (S_ISFIFO (st.st_mode));
    EXPECT_TRUE (device.isSymbolicLink());
    EXPECT_TRUE (sub.getChildFile ("keep").existsAsFile());
    EXPECT_EQ (bytesOf (plain), kOld);
    EXPECT_EQ (entriesOf (folder.get()), before);
}

// A replaced file keeps what the user set on it; a link keeps pointing where it did.
TEST (SafeFile, KeepsModeOwnerAndLinks)
{
    TempFolder folder;
    const auto target = folder.getFile ("mine.syx");
    put (target, kOld);
    const auto path = target.getFullPathName().toRawUTF8();
    ASSERT_EQ (::chmod (path, 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root)
        ASSERT_EQ (::chown (path, 1234, 2345), 0);

    ASSERT_TRUE (files::writeFileSafely (target, kNew.data(), kNew.size()).wasOk());
    EXPECT_EQ (bytesOf (target), kNew);
    struct stat st {};
    ASSERT_EQ (::stat (path, &st), 0);
    EXPECT_EQ (st.st_mode & 07777, 0640u);
    if (root)
    {
        EXPECT_EQ (st.st_uid, 1234u);
        EXPECT_EQ (st.st_gid, 2345u);
    }

    const auto link = folder.getFile ("link.syx");
    ASSERT_TRUE (target.createSymbolicLink (link, false));
    ASSERT_TRUE (files::writeFileSafely (link, kOld.data(), kOld.size()).wasOk());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (bytesOf (target), kOld);

    // A new file gets what any new file gets: 0666 less the umask.
    const auto mask = ::umask (022);
    const auto fresh = folder.getFile ("fresh.syx");
    ASSERT_TRUE (files::writeFileSafely (fresh, kOld.data(), kOld.size()).wasOk());
    ::umask (mask);
    ASSERT_EQ (::stat (fresh.getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ (st.st_mode & 07777, 0644u);
    EXPECT_EQ (entriesOf (folder.get()), juce::StringArray ({ "fresh.syx", "link.syx", "mine.syx" }));
}

#endif

TEST (SafeFile, FoldersAreMadeOrRefused)
{
    TempFolder folder;
    const auto nested = files::nativePath (folder.get()) + "/a/b/";
    ASSERT_TRUE (files::namesFolder (nested));
    EXPECT_TRUE (files::makeFolder (nested).wasOk());
    EXPECT_TRUE (folder.getFile ("a/b").isDirectory());
    EXPECT_TRUE (files::makeFolder (nested).wasOk()); // already there

    put (folder.getFile ("f"), kOld);
    const auto onFile = files::makeFolder (files::nativePath (folder.getFile ("f")) + "/");
    ASSERT_TRUE (onFile.failed());
    EXPECT_TRUE (onFile.getErrorMessage().contains ("is a file, not a folder")) << onFile.getErrorMessage();
    EXPECT_EQ (bytesOf (folder.getFile ("f")), kOld);
    EXPECT_FALSE (files::namesFolder (files::nativePath (folder.getFile ("f"))));
}

//==============================================================================
#if ! JUCE_WINDOWS
// Reading refuses before opening what could block or never end, and reads no
// more than the limit.
TEST (InputFile, OnlyRegularFilesWithinTheLimit)
{
    TempFolder folder;
    const auto fifo = folder.getFile ("fifo.syx");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
    const auto zero = folder.getFile ("zero.syx");
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (zero, false));
    const auto huge = folder.getFile ("huge.syx");
    ASSERT_TRUE (huge.create());
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) 1 << 32), 0); // sparse: 4 GB, no disk
    const auto atLimit = folder.getFile ("limit.syx");
    put (atLimit, Bytes (100, 0x11));
    const auto overLimit = folder.getFile ("over.syx");
    put (overLimit, Bytes (101, 0x11));

    struct Case
    {
        juce::File file;
        const char* reason; // empty: read
    };
    const Case cases[] = {
        { fifo, "is not a regular file" },
        { zero, "is not a regular file" },
        { huge, "is too large (4.0 GB; at most 100 bytes is taken)" },
        { overLimit, "is too large" },
        { folder.get(), "is a folder" },
        { folder.getFile ("missing.syx"), "does not exist" },
        { folder.getFile ("limit.syx/x"), "is unreadable: Not a directory" },
        { atLimit, "" },
    };

    for (const auto& c : cases)
    {
        juce::MemoryBlock data ("left over", 9);
        const auto read = files::readRegularFile (c.file, 100, data);
        if (juce::String (c.reason).isEmpty())
        {
            ASSERT_TRUE (read.wasOk()) << read.getErrorMessage();
            EXPECT_EQ (data.getSize(), 100u);
        }
        else
        {
            ASSERT_TRUE (read.failed()) << c.file.getFullPathName();
            EXPECT_TRUE (read.getErrorMessage().startsWith (c.reason)) << read.getErrorMessage();
            EXPECT_EQ (data.getSize(), 0u);
        }
    }

    // One byte over a limit that rounds alike: only the bytes tell the two apart.
    const auto justOver = folder.getFile ("just-over.syx");
    put (justOver, Bytes (files::kMaxPatchFileBytes + 1, 0x11));
    EXPECT_EQ (files::whyNotReadable (files::nativePath (justOver), files::kMaxPatchFileBytes),
               "is too large (65,537 bytes; at most 65,536 bytes is taken)");
}

#endif

//==============================================================================
TEST (DumpRules, ExactlyOnePatchForAPlaceTheKeltoHas)
{
    const auto good = dump (0x45, 63, "F63");
    auto two = good;
    two.insert (two.end(), good.begin(), good.end());
    Bytes bank;
    for (int i = 0; i < 384; ++i)
        bank.insert (bank.end(), good.begin(), good.end());
    auto cut = good;
    cut.pop_back();
    auto stray = good;
    stray[40] = 0x90; // a note-on status inside
    auto shortDump = Bytes (good.begin(), good.begin() + 30);
    shortDump.push_back (0xF7);
    auto noStart = Bytes (good.begin() + 1, good.end());
    auto badName = good;
    badName[6] = 0x08;
    // Of the form, but not the Kelto's 295 bytes: it would refuse them.
    auto longer = good;
    longer.insert (longer.end() - 1, 0x01);
    auto shorter = good;
    shorter.erase (shorter.end() - 2);

    struct Case
    {
        const char* what;
        Bytes bytes;
        dumpRules::Fault fault;
        const char* says;
    };
    const Case cases[] = {
        { "one dump", good, dumpRules::Fault::none, "" },
        { "two dumps", two, dumpRules::Fault::severalMessages, "holds 2 System Exclusive messages" },
        { "a bank in one file", bank, dumpRules::Fault::severalMessages, "holds 384 System Exclusive messages" },
        { "cut short", cut, dumpRules::Fault::truncated, "ends without the end byte F7" },
        { "too short", shortDump, dumpRules::Fault::truncated, "31 bytes" },
        { "status byte inside", stray, dumpRules::Fault::byteAbove7F, "Byte 40 is 0x90" },
        { "bank 10", dump (0x46, 1, "x"), dumpRules::Fault::bankOutside, "bank byte 0x46 is outside the banks A to F" },
        { "slot 64", dump (0x40, 64, "x"), dumpRules::Fault::slotOutside, "slot 64 is outside 0 to 63" },
        { "slot 100", dump (0x40, 100, "x"), dumpRules::Fault::slotOutside, "slot 100" },
        { "no F0", noStart, dumpRules::Fault::notADump, "does not begin as a patch dump does" },
        { "request, not dump", { 0xF0, 0x7D, 0x00, 0x7F, 0x50, 0x05, 0xF7 }, dumpRules::Fault::notADump, "does not begin" },
        { "empty", {}, dumpRules::Fault::notADump, "does not begin" },
        { "name nibble 8", badName, dumpRules::Fault::nameBytes, "name bytes" },
        { "one byte too many", longer, dumpRules::Fault::wrongLength, "It is 296 bytes long; a Kelto patch dump has exactly 295" },
        { "one byte short", shorter, dumpRules::Fault::wrongLength, "It is cut short: 294 bytes, a Kelto patch dump has exactly 295." },
    };

    for (const auto& c : cases)
    {
        const juce::MemoryBlock block (c.bytes.data(), c.bytes.size());
        const auto checked = dumpRules::check (block);
        EXPECT_EQ (checked.fault, c.fault) << c.what;
        EXPECT_TRUE (checked.reason.contains (c.says)) << c.what << ": " << checked.reason;
        // The form alone takes any length: a file is shown and saved as it is.
        const auto form = dumpRules::checkForm (block);
        EXPECT_EQ (form.fault, c.fault == dumpRules::Fault::wrongLength ? dumpRules::Fault::none : c.fault) << c.what;
    }

    // What goes to the Kelto in a restore or a library send is held to its length.
    const auto plan = dumpFiles::planFor ({ { 5, juce::MemoryBlock (longer.data(), longer.size()) },
                                               { 63 + 5 * 64, juce::MemoryBlock (good.data(), good.size()) } });
    ASSERT_EQ (plan.patches.size(), 1u);
    EXPECT_EQ (plan.patches[0].place(), 63 + 5 * 64);
    EXPECT_EQ (plan.skipped, juce::StringArray ({ "A05" }));
}

#if ! JUCE_WINDOWS
// A file goes through both rules: readable, then exactly one dump; the reason
// comes with the status and the record is left alone.
TEST (DumpRules, LoadingAFileSaysWhy)
{
    TempFolder folder;
    const auto good = dump (0x42, 12, "Good");
    auto two = good;
    two.insert (two.end(), good.begin(), good.end());
    put (folder.getFile ("two.syx"), two);
    put (folder.getFile ("good.syx"), good);
    ASSERT_EQ (::mkfifo (folder.getFile ("fifo.syx").getFullPathName().toRawUTF8(), 0644), 0);

    patchData patch;
    juce::String reason;
    ASSERT_EQ (patch.loadFromFile (folder.getFile ("good.syx"), &reason), patchLoaded);
    const auto kept = patch.message;

    EXPECT_EQ (patch.loadFromFile (folder.getFile ("two.syx"), &reason), patchNotADump);
    EXPECT_EQ (reason, "It holds 2 System Exclusive messages; a patch file holds exactly one patch dump.");
    EXPECT_EQ (patch.loadFromFile (folder.getFile ("fifo.syx"), &reason), patchCannotRead);
    EXPECT_TRUE (reason.startsWith ("It is not a regular file")) << reason;
    EXPECT_EQ (patch.message, kept);
}

#endif

TEST (DumpRules, NamesAsTheKeltoStoresThem)
{
    EXPECT_EQ (dumpRules::nameAsStored ("Bass 1"), "Bass 1");
    EXPECT_EQ (dumpRules::nameAsStored (juce::String::fromUTF8 ("Caf\xc3\xa9 Pad")), "Caf? Pad");
    EXPECT_EQ (dumpRules::nameAsStored ("Seventeen letters"), "Seventeen letter");
}

TEST (Printable, ControlCharactersAreEscaped)
{
    const struct
    {
        juce::String in;
        juce::String out;
    } cases[] = {
        { "Bass 1", "Bass 1" },
        { "A\x1b[2J\x07", "A\\x1B[2J\\x07" },
        { juce::String::fromUTF8 ("Caf\xc3\xa9"), juce::String::fromUTF8 ("Caf\xc3\xa9") },
        { juce::String::charToString (0x9B) + "x", "\\x9Bx" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (kelto::printable (c.in), c.out);

    EXPECT_EQ (kelto::printablePath ("/tmp/b\xff" "ad\n.syx"), "/tmp/b\\xFFad\\x0A.syx");
    EXPECT_EQ (kelto::printablePath ("caf\xc3\xa9"), juce::String::fromUTF8 ("caf\xc3\xa9"));
}

#if ! JUCE_WINDOWS
// A restore folder: a FIFO among the dumps is called unreadable and never
// opened (it would block), a file of two dumps is not a patch dump.
TEST (DumpRules, RestoreScanSaysWhatItCouldNotRead)
{
    TempFolder folder;
    const auto good = dump (0x40, 1, "One");
    auto two = good;
    two.insert (two.end(), good.begin(), good.end());
    auto longer = good;
    longer.insert (longer.end() - 1, 0x01);
    put (folder.getFile ("A01 One.syx"), good);
    put (folder.getFile ("two.syx"), two);
    put (folder.getFile ("A02 long.syx"), longer);
    ASSERT_EQ (::mkfifo (folder.getFile ("fifo.syx").getFullPathName().toRawUTF8(), 0644), 0);

    const auto plan = dumpFiles::scan (folder.get());
    ASSERT_EQ (plan.patches.size(), 1u);
    EXPECT_EQ (plan.skipped, juce::StringArray ({ "A02 long.syx", "two.syx" }));
    EXPECT_EQ (plan.unreadable, juce::StringArray ({ "fifo.syx (is not a regular file (a device, FIFO or socket), so it is not read)" }));

    folder.getFile ("A01 One.syx").deleteFile();
    EXPECT_TRUE (dumpFiles::refusal (dumpFiles::scan (folder.get())).contains ("Skipped, unreadable: fifo.syx"));
}
#endif
