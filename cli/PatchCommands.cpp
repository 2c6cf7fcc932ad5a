/*
 * Puts the patch subcommands on the command line and runs them: fetching, sending, dumping,
 * restoring, listing, comparing and receiving patches over MIDI. Callbacks fill an options struct
 * and store the exit code. Most commands check their arguments and files first, then connect, and
 * run a job on this thread's message loop whose callbacks print, write files or draw progress.
 * Sending and restoring share one exchange that reads and backs up the old patches before it
 * overwrites them. Failures end through fail, which throws, or through a returned code where
 * partial results count.
 */
#include "cli/PatchCommands.h"

#include "archive/PatchArchive.h"
#include "cli/ArchiveCommands.h"
#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "cli/Seconds.h"
#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "journal/Journal.h"
#include "patch/DumpRules.h"
#include "patch/LibraryExchange.h"
#include "patch/PatchBackup.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchLibrary.h"
#include "patch/PatchRestore.h"
#include "patch/PatchTexts.h"
#include "patch/patchData.h"
#include "link/Jobs.h"

#include <cmath>

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <memory>

namespace commands
{
namespace
{
// Tells an option that was left out from one given with an empty value. --name "" yields an empty
// string, while no --name yields nullopt, which patchSend reads as "leave the file's name".
std::optional<std::string> given (const CLI::Option* option, const std::string& value)
{
    return option->count() > 0 ? std::optional<std::string> (value) : std::nullopt;
}

// The setups in this group share one pattern: shared pointers captured by value keep the parsed
// values alive until the callback runs, while options and result are references to the caller's
// objects.
void setupGet (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchGetOptions>();
    // A plain string for CLI11 to write into; the optional in the options struct is made from it
    // once parsing shows whether -o was there at all.
    auto output = std::make_shared<std::string>();
    auto* sub = patch.add_subcommand ("get", "Fetch one patch and write it to a .syx file");
    sub->add_option ("BANK", opt->bank, "Bank letter, A to F")->required();
    sub->add_option ("SLOT", opt->slot, "Slot number, 0 to 63")->required();
    auto* outputOption = sub->add_option ("-o", *output, "File or folder to write to (default: the current folder)");
    sub->add_option ("--timeout", opt->timeoutSeconds, "Wait this long for the patch (default " + std::to_string ((int) patchTimes::kAnswerSeconds) + ")")
        ->check (secondsFromTo (0.0, kLongestAnswerSeconds, false));
    sub->add_flag ("--json", opt->json, "Print one JSON object at the end (the exit code, the result's text and place, bank, slot, name, file); other output goes to stderr");
    sub->callback ([&options, &result, opt, output, outputOption] {
        // Has to happen inside the callback: before parsing, count() is zero for every option and
        // the output would look as if it were not given.
        opt->output = given (outputOption, *output);
        result = patchGet (options, *opt);
    });
}

void setupSend (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchSendOptions>();
    // Three separate strings, so that each of place and name can be left out on its own. --slot
    // alone keeps the bank that is in the file.
    auto bank = std::make_shared<std::string>(), slot = std::make_shared<std::string>(), name = std::make_shared<std::string>();
    auto* sub = patch.add_subcommand ("send", "Send a .syx patch file to the Kelto, optionally to another place or under another name");
    sub->add_option ("FILE", opt->file, ".syx patch file")->required();
    auto* bankOption = sub->add_option ("--bank", *bank, "Bank letter to send it to, A to F");
    auto* slotOption = sub->add_option ("--slot", *slot, "Slot to send it to, 0 to 63");
    auto* nameOption = sub->add_option ("--name", *name, "New name, at most 16 characters");
    sub->add_flag ("--no-backup", opt->noBackup, "Send without reading and backing up the patch it replaces");
    sub->add_flag ("--no-verify", opt->noVerify, "Send only; do not read the patch back (said as \"not read back\")");
    sub->add_flag ("--json", opt->json, "Print one JSON object at the end (the exit code, the result's text and place, name, backup folder, readBack); other output goes to stderr");
    sub->footer ("\nFirst reads the patch the place holds and saves it in a dated folder of the backups the\n"
                 "window's Patch Library keeps (~/.config/KeltoUtil/Backups or $XDG_CONFIG_HOME/KeltoUtil/Backups,\n"
                 "%APPDATA%\\KeltoUtil\\Backups on Windows; with --emulated \"Emulated Kelto Backups\" beside\n"
                 "it), and says where. When that patch cannot be read (exit 5) or saved (exit 2), nothing is sent.\n"
                 "Then sends the patch and reads it back: exit 4 when the Kelto holds something else, 5 when\n"
                 "the read-back did not come. A dump of another length than the Kelto's 295 bytes is refused\n"
                 "(exit 2) before anything is sent.");
    sub->callback ([&options, &result, opt, bank, slot, name, bankOption, slotOption, nameOption] {
        // The three options are turned into optionals before patchSend is called, which then looks
        // at them and no longer at the parser.
        opt->bank = given (bankOption, *bank);
        opt->slot = given (slotOption, *slot);
        opt->name = given (nameOption, *name);
        result = patchSend (options, *opt);
    });
}

void setupDumpAll (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchDumpAllOptions>();
    auto* sub = patch.add_subcommand ("dump-all", "Ask for every patch and write each into a folder");
    sub->add_option ("DIR", opt->directory, "Folder for the .syx files (made if missing)")->required();
    // The default shown in the help comes from patchTimes, so the help follows when that constant
    // is changed.
    sub->add_option ("--quiet-time", opt->quietSeconds, "End when no patch came for this long (default " + std::to_string ((int) patchTimes::kQuietSeconds) + ")")
        ->check (secondsFromTo (0.0, kLongestAnswerSeconds, false));
    sub->callback ([&options, &result, opt] { result = patchDumpAll (options, *opt); });
}

void setupRestore (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchRestoreOptions>();
    auto* sub = patch.add_subcommand ("restore", "Send every patch dump in a folder or a bank file back to the Kelto, each read back and compared");
    // Stored in a member called directory, though a bank file is accepted too; patchRestore finds
    // out which of the two it is.
    sub->add_option ("PATH", opt->directory,
                     "Folder of .syx patch dumps, one for each bank and slot, or a bank file (one .syx holding many dumps)")
        ->required();
    sub->add_flag ("--no-verify", opt->noVerify, "Send only; do not read each patch back (said as \"not read back\")");
    sub->add_flag ("--no-backup", opt->noBackup, "Send without reading and backing up the patches it overwrites");
    sub->add_flag ("--json", opt->json, "Print one JSON object at the end (the exit code, the result's text and total, sent, identical, different, noAnswer, skipped, unreadable, backup folder); other output goes to stderr");
    sub->footer ("\nFirst reads the places it overwrites and saves them in a dated folder of the backups (as\n"
                 "patch send does), and says where; patch restore of that folder puts them back. When they\n"
                 "cannot be read (exit 5) or saved (exit 2), nothing is sent.\n"
                 "Exits 0 when every patch was sent (and read back identical), 2 when the folder holds no\n"
                 "patch dump or two files for one bank and slot, or the bank file is not a sequence of\n"
                 "whole patch dumps (nothing is sent then), 3 when the Kelto\n"
                 "is absent or went away, 4 when a patch read back different, 5 when a read-back did not\n"
                 "come in time (4 wins over 5), 130 on Ctrl-C, which stops between two patches.");
    sub->callback ([&options, &result, opt] { result = patchRestore (options, *opt); });
}
void setupList (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchListOptions>();
    auto* sub = patch.add_subcommand ("list", "Read every patch from the Kelto and print its place and name");
    sub->add_flag ("--json", opt->json, "Print one JSON object: {\"patches\": [{\"place\", \"bank\", \"slot\", \"name\"}...], \"notRead\": [...]}");
    sub->footer ("\nOne line for each place, \"A05 Bass 1\", in bank and slot order. Exits 0 when all 384 were\n"
                 "read, 5 when some did not come (those are named on stderr), 3 when the Kelto is absent or\n"
                 "went away, 130 on Ctrl-C.");
    sub->callback ([&options, &result, opt] { result = patchList (options, *opt); });
}

void setupReceive (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchReceiveOptions>();
    auto* sub = patch.add_subcommand ("receive", "Save the patch dumps the Kelto sends from its own front panel, one file each");
    sub->add_option ("-o", opt->directory, "Folder for the .syx files (default: the current folder; made if missing)");
    // The options struct uses 0 for "no limit", but a typed 0 is refused by this range. The
    // unlimited case is reached by leaving --count out.
    sub->add_option ("--count", opt->count, "Stop after this many dumps (default: no limit)")->check (CLI::Range (1, 100000));
    sub->add_option ("--timeout", opt->timeoutSeconds, "Stop once no dump has come for this long (default " + std::to_string ((int) patchTimes::kReceiveSeconds) + ")")
        ->check (secondsFromTo (0.0, kLongestWaitSeconds, false));
    sub->footer ("\nAsks the Kelto for nothing: it waits for the dumps sent from the Kelto's panel and writes\n"
                 "each as Dump All names it (\"A05 Bass 1.syx\"), never over a file that was there before (the\n"
                 "new one is then \"A05 Bass 1 (2).syx\"). Exits 0 when at least one came (and --count of them,\n"
                 "if given), 5 when none or fewer came in time, 2 when a file could not be written, 3 when the\n"
                 "Kelto is absent or went away, 130 on Ctrl-C (what came is kept).");
    sub->callback ([&options, &result, opt] { result = patchReceive (options, *opt); });
}

void setupDiff (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchDiffOptions>();
    auto* sub = patch.add_subcommand ("diff", "List the places where the Kelto holds other patches than a folder of dumps or a bank file");
    sub->add_option ("PATH", opt->path, "Folder of .syx patch dumps, or a bank file (one .syx holding many dumps)")->required();
    sub->add_flag ("--json", opt->json, "Print one JSON object at the end (the exit code, the result's text and total, differ, notRead, notADump, unreadable); other output goes to stderr");
    sub->footer ("\nReads the places the folder or file has from the Kelto and compares them byte for byte.\n"
                 "Files of the folder that are not patch dumps or cannot be read are named.\n"
                 "Exits 0 when none differ and every file was compared, 6 when some differ (one line each),\n"
                 "2 when the folder or file cannot be used or some of its files could not be compared,\n"
                 "5 when some could not be read from the Kelto, 3 when the Kelto is absent or went away,\n"
                 "130 on Ctrl-C; 6 wins over 2, and 2 over 5.");
    sub->callback ([&options, &result, opt] { result = patchDiff (options, *opt); });
}
} // namespace

// Gathers the subcommands under one "patch" command; this is the one function the rest of the
// program needs to call for them to appear.
void setupPatch (CLI::App& app, const Options& options, int& result)
{
    auto* patch = app.add_subcommand ("patch", "Fetch, send, dump, restore, list, compare and receive patches over MIDI");
    // Exactly one subcommand is wanted. "patch" alone is a parsing error instead of a run that
    // does nothing and leaves result as it was.
    patch->require_subcommand (1);
    setupGet (*patch, options, result);
    setupSend (*patch, options, result);
    setupDumpAll (*patch, options, result);
    setupRestore (*patch, options, result);
    setupList (*patch, options, result);
    setupDiff (*patch, options, result);
    setupReceive (*patch, options, result);
}

//==============================================================================
namespace
{
// What the bank box takes: one letter A to F, either case.
juce::String checkBank (const std::string& text)
{
    // Upper case comes first, so "c" and "C" are the same bank from here on.
    const auto bank = juce::String (text).toUpperCase();
    // Both tests are needed: containsOnly is also true for an empty text and for "AB", and the
    // length test turns those two away.
    if (bank.length() != 1 || ! bank.containsOnly ("ABCDEF"))
        fail (exitCode::usage, "BANK must be one letter from A to F, not '" + text + "'.");
    return bank;
}

// What the slot box takes: one or two digits; unlike the box, a slot above 63
// is refused rather than turned into 00, which would send to another slot.
juce::String checkSlot (const std::string& text)
{
    const juce::String slot (text);
    // An empty text passes containsOnly, so it is tested by itself. The length limit keeps the
    // value small before it is compared: "63" passes, "64" and "007" do not.
    if (slot.isEmpty() || slot.length() > 2 || ! slot.containsOnly ("0123456789") || slotTextValue (slot) > 63)
        fail (exitCode::usage, "SLOT must be a number from 0 to 63, not '" + text + "'.");
    // Returned in the form the dumps' places use, so that 5 becomes the "05" of "A05" and can be
    // written into a dump or joined to a bank letter.
    return slotText ((int) slotTextValue (slot));
}

// Makes the path absolute against the working folder; a path that is absolute already comes back
// as it is.
juce::File resolve (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
}

// A path given on the command line as the journal names it: whole, from the
// working folder when relative, any byte that is not UTF-8 as \xNN.
juce::String journalPath (const std::string& path)
{
    // Decoded as UTF-8 only to learn whether the path is absolute. The text that is returned is
    // made from the raw bytes.
    if (! path.empty() && juce::File::isAbsolutePath (juce::String::fromUTF8 (path.c_str())))
        return kelto::printablePath (path);
    // Joined as text, without tidying. In /home/u the path "dumps" becomes "/home/u/dumps", and
    // "../x" keeps its dots.
    return juce::File::getCurrentWorkingDirectory().getFullPathName() + juce::File::getSeparatorString() + kelto::printablePath (path);
}

// The last part of a path, as the console shows a file.
juce::String shownName (const std::string& path)
{
    // Works on two positions in the raw bytes. For "dumps/may/" end moves from 10 to 9 past the
    // closing separator, start walks back from 9 to 6, where the part before it ends in a
    // separator, and "may" is what remains.
    auto end = path.size();
    while (end > 1 && kelto::files::namesFolder (path.substr (0, end)))
        --end;
    auto start = end;
    while (start > 0 && ! kelto::files::namesFolder (path.substr (0, start)))
        --start;
    return kelto::printablePath (path.substr (start, end - start));
}

// How many .syx files the folder holds (any case), hidden ones left out.
int syxFilesIn (const std::string& folder)
{
    // Used to refuse a folder that already holds dumps, so it counts by extension and does not
    // open the files to see what they are.
    int count = 0;
    // The length test makes size() - 4 valid and leaves out a file called just ".syx".
    for (const auto& name : kelto::files::fileNamesIn (folder))
        if (name.size() > 4 && juce::String (name.substr (name.size() - 4)).equalsIgnoreCase (".syx"))
            ++count;
    return count;
}

// "dump" -> "dump-2" (or -3, ...): the first such name not taken.
std::string freshFolderBeside (std::string folder)
{
    // Takes its own copy of the name, to cut closing separators off. "dump/" would otherwise give
    // "dump/-2", a folder inside the old one instead of beside it.
    while (folder.size() > 1 && kelto::files::namesFolder (folder))
        folder.pop_back();
    // Has no upper limit; it ends at the first free number. With "dump-2" taken and "dump-3" free
    // the answer is "dump-3". The folder is only named here, not made.
    for (int n = 2;; ++n)
        if (const auto candidate = folder + "-" + std::to_string (n); ! kelto::files::pathExists (candidate))
            return candidate;
}

// True for a folder whose contents can be listed, which asks for more than being a folder: one
// without read permission gives false.
bool isFolder (const std::string& path)
{
    return kelto::files::whyNotListable (path).isEmpty();
}

// Where patch send keeps what it overwrites: the library's backups; the
// emulated Kelto's go apart from the real one's.
juce::File backupRootFor (const Options& options)
{
    // An empty File, which callers pass instead of this when --no-backup is given, is what tells
    // the exchange to make no backup.
    return options.emulated ? patchBackup::emulatedRoot() : patchBackup::defaultRoot();
}

// What a finished read leaves behind once its job is gone. The patches themselves are in the
// library that was passed in.
struct Read
{
    // Places that were asked for and did not come, as place numbers. This is not a failure in
    // itself; the callers decide what it means.
    std::vector<int> missing;
    bool cancelled = false, deviceLost = false;
};

// Reads the places (the whole memory when empty) into the library with Read
// All's reader, on this thread's message loop.
Read readInto (PatchLibrary& library, kelto::KeltoLink& link, std::vector<int> places)
{
    // Tested before the job starts, so a Ctrl-C during connecting does not set off a read that
    // would be stopped straight away.
    if (interrupt::requested())
        fail (exitCode::interrupted, "Interrupted before the patches were asked for.");

    kelto::ReadJob read (places.empty() ? "Read All" : "Read", std::move (places), PatchReader::Options());
    // Runs while runJob is working, and stores each dump as it comes. The library is held by
    // reference and has to outlive the call, which it does as the caller's object.
    read.reader.onDump = [&library] (int, const juce::MemoryBlock& dump) { library.setFromKelto (dump); };
    runJob (link, read);

    Read result;
    // Copied out after runJob has returned, because the reader belongs to the job and goes away
    // with it.
    result.missing = read.reader.missing();
    result.cancelled = read.reader.wasCancelled();
    result.deviceLost = read.reader.lostDevice();
    return result;
}

// Ends the command when the read did not run its course.
void failUnlessReadThrough (const Read& read, const juce::String& what)
{
    // A stop and a lost Kelto both leave places unread, so they are sorted out here, before a
    // caller can take them for missing answers. Ctrl-C is tested first and wins when both hold.
    if (read.cancelled)
        fail (exitCode::interrupted, str ("Interrupted while reading " + what + "."));
    if (read.deviceLost)
        fail (exitCode::noKelto, str ("The Kelto went away while reading " + what + "."));
}

// Ends the command when a send with backup did not get as far as sending:
// cancelledText for a stop, noBackupHint after the old patches could not be read.
void failUnlessSent (const PatchSend& sender, const std::string& cancelledText, const std::string& noBackupHint)
{
    // Returns only after an ending of sent and throws for the others, so the code after a call may
    // use the sender's restore result.
    const auto summary = str (sender.getSummary().trimEnd());
    // An exchange that never got as far as an ending, or was declined, is treated like a stop: in
    // none of the three were patches sent.
    switch (sender.getEnding())
    {
        case PatchSend::Ending::sent: return;
        case PatchSend::Ending::running:
        case PatchSend::Ending::declined:
        case PatchSend::Ending::cancelled: fail (exitCode::interrupted, cancelledText);
        case PatchSend::Ending::notConnected: fail (exitCode::noKelto, summary);
        case PatchSend::Ending::notRead: fail (exitCode::noAnswer, summary + " " + noBackupHint);
        case PatchSend::Ending::backupFailed: fail (exitCode::badFile, summary);
    }
}
} // namespace

// Fetches one patch and writes one file. The file is written after a valid dump for the right
// place has arrived, so a failed fetch leaves no file behind.
int patchGet (const Options& options, const PatchGetOptions& get)
{
    startArchive (options);
    // Switched on before the arguments are checked, so a wrong bank or slot is also reported by a
    // command that already knows it must print JSON.
    if (get.json)
        jsonResult::enable();
    // Both checks throw with the usage code, and come before the Kelto is opened: a typing error
    // is reported even when none is connected.
    const auto bank = checkBank (get.bank);
    const auto slot = checkSlot (get.slot);

    Kelto device (options, kelto::emu::Mode::running);
    auto& link = connectOrFail (device, Use::reads);

    say (patchText::waiting);
    // Only a dump of the place asked for is the answer; anything else that
    // comes meanwhile is passed over, within the one time limit.
    kelto::FetchJob fetch (bankTextValue (bank) - 10, (int) slotTextValue (slot), get.timeoutSeconds);
    // Tells the user that something else came, and does no more. The job keeps waiting, and the
    // time limit is not started again.
    fetch.onPassedOver = [&] (const patchData& other) { say (patchText::passedOver (other, bank + slot)); };
    runJob (link, fetch);
    // Every result but loaded throws, so below the switch there is a patch. A job that is still
    // waiting when it returns is treated as one without an answer.
    switch (fetch.getResult())
    {
        case kelto::FetchJob::Result::loaded: break;
        case kelto::FetchJob::Result::cancelled: fail (exitCode::interrupted, "Interrupted while waiting for the patch.");
        case kelto::FetchJob::Result::invalid: fail (exitCode::transferFailed, str (patchText::invalidData.trimEnd()));
        case kelto::FetchJob::Result::disconnected: fail (exitCode::noKelto, "The Kelto went away while waiting for the patch.");
        case kelto::FetchJob::Result::noAnswer:
        case kelto::FetchJob::Result::waiting: fail (exitCode::noAnswer, str (patchText::noAnswer (get.timeoutSeconds).trimEnd()));
    }
    // Refers into the fetch job, which therefore has to stay alive to the end of the function.
    const auto& patch = fetch.getPatch();

    say (patchText::loaded (patch));

    // -o FILE, -o FOLDER, or -o FOLDER/ (made when missing); by default the working folder.
    std::string target = patch.getFileName().toStdString();
    // Three forms of -o are told apart. "out/" makes the folder if needed and puts "A05 Bass
    // 1.syx" into it; "out" does the same when a folder of that name exists; otherwise "out" is
    // the name of the file itself.
    if (get.output.has_value())
    {
        const auto& chosen = *get.output;
        // The closing separator is the user's word that a folder is meant, and is the one case in
        // which a folder is made.
        if (kelto::files::namesFolder (chosen))
        {
            if (const auto made = kelto::files::makeFolder (chosen); made.failed())
                fail (exitCode::badFile, str (made.getErrorMessage()) + ".");
        }
        // Looked at after the folder may have been made, so that a new "out/" is recognised as a
        // folder here.
        target = isFolder (chosen) ? kelto::files::childPath (chosen, patch.getFileName().toStdString()) : chosen;
    }

    // The exit code is the one for files, not for the transfer: the patch did arrive, and running
    // the command again with another -o is enough.
    if (const auto written = patch.writeToFile (target); written.failed())
        fail (exitCode::badFile, str (patchText::writeFailed (written).trimEnd()) + " Nothing was changed.");

    const auto wrote = "Wrote " + kelto::printablePath (target);
    say (wrote);
    // The results are set after the file is on disk, so the JSON of a failed run names no place
    // and no file as if it had worked.
    jsonResult::set ("place", bankText (patch.bank) + slotText (patch.slot));
    jsonResult::set ("bank", bankText (patch.bank));
    jsonResult::set ("slot", (int) patch.slot);
    // Names are padded with spaces in a dump; the padding is cut for the JSON but not in the file.
    jsonResult::set ("name", patch.name.trimEnd());
    jsonResult::set ("file", kelto::printablePath (target));
    jsonResult::set ("result", wrote);
    return exitCode::done;
}

// Sends one patch file, under the place and name in the file unless the command line gives others.
// Everything that can be judged from the arguments and the file is judged before the Kelto is
// opened.
int patchSend (const Options& options, const PatchSendOptions& send)
{
    startArchive (options);
    if (send.json)
        jsonResult::enable();
    // Options are checked before anything is read or sent.
    const auto bank = send.bank ? std::optional<juce::String> (checkBank (*send.bank)) : std::nullopt;
    // An option that was not given stays nullopt all the way to writePlace, where it means that
    // the dump keeps what it has.
    const auto slot = send.slot ? std::optional<juce::String> (checkSlot (*send.slot)) : std::nullopt;
    // Counts characters and not bytes, because the String is decoded first: an accented letter of
    // two bytes counts once.
    if (send.name && juce::String (*send.name).length() > patchData::kNameLength)
        fail (exitCode::usage, "NAME can have at most 16 characters.");

    const auto fileName = shownName (send.file);
    patchData patch;
    say (patchText::loadingFile (fileName));

    juce::String reason;
    // The file is opened under the name as the system gave it; fileName is only for messages.
    const auto status = patch.loadFromFile (send.file, &reason);
    // Before the file is called unusable it is tried as a bank file. With two or more dumps in it
    // the user is sent to patch restore, which takes such files.
    if (status != patchLoaded)
    {
        // A bank file (a whole memory is larger than a patch file can be) is
        // for patch restore, which sends each of its dumps.
        if (const auto bank = bankFile::load (send.file); bank.ok() && bank.dumps.size() > 1)
            fail (exitCode::badFile, str (fileName + " is a bank file of " + juce::String ((int) bank.dumps.size())
                                          + " patch dumps; patch send sends one. To send every patch in it, use: keltoutil patch restore FILE"));
        // A file that could not be opened and one that is no patch share an exit code but not a
        // message, since the remedies differ.
        if (status == patchCannotRead)
            fail (exitCode::badFile, str (patchText::couldNotOpen (fileName, reason).trimEnd()));
        // The hint depends on words inside the reason. If the loader's text about "System
        // Exclusive messages" is reworded, this hint goes missing without any error.
        fail (exitCode::badFile, str (patchText::notAPatchFile (fileName, reason).trimEnd())
                                     + (reason.contains ("System Exclusive messages")
                                            ? " To send every patch in it, use: keltoutil patch restore FILE"
                                            : ""));
    }
    say (patchText::loaded (patch));

    // Loading fills the page's empty boxes, and each filled box writes its
    // text back into the dump, as typing would.
    patch.writePlace (bankText (patch.bank), slotText (patch.slot),
                      patch.name.isNotEmpty() ? std::optional<juce::String> (patch.name) : std::nullopt);
    // Comes after the file's own values were written, so the command line wins. A file for A05
    // sent with --slot 12 becomes A12: the bank is nullopt here and keeps its A.
    patch.writePlace (bank, slot, send.name ? std::optional<juce::String> (juce::String (*send.name)) : std::nullopt);

    // Exactly one patch, to the place it says, or nothing.
    if (const auto checked = dumpRules::check (patch.message); ! checked.ok())
        fail (exitCode::badFile, str (patchText::notSent (checked.reason).trimEnd()));

    // Built from pointer and length as UTF-8. Without --name it is the file's name, so the lines
    // below have one variable for both cases.
    const auto typedName = send.name ? juce::String::fromUTF8 (send.name->data(), (int) send.name->size()) : patch.name;
    const auto storedName = dumpRules::nameAsStored (typedName);
    // Spaces at the end of the typed name are cut before comparing, since losing them changes
    // nothing the user can see. Reported only for a name typed here, not for the one in the file.
    if (send.name && storedName != typedName.trimCharactersAtEnd (" "))
        say (patchText::nameChanged (storedName));

    Kelto device (options, kelto::emu::Mode::running);
    auto& link = connectOrFail (device, Use::writes);

    // The optional is used without a test because the dump has just passed dumpRules::check.
    // Moving this line above that check would take the ground from under it.
    const int place = *PatchLibrary::placeOfDump (patch.message);
    const auto placeText = kelto::Place::textOf (place);

    // The library's exchange: the patch the place holds is read and backed up
    // before it is overwritten, and nothing is sent when that fails. The dump
    // goes out alone, then is read back and compared unless --no-verify.
    PatchRestore::Options sendOptions;
    // With verify off the outcome becomes notVerified, which is reported as "not read back" and
    // still counts as success.
    sendOptions.verify = ! send.noVerify;
    // The job gets a plan of a single patch, which is why results are asked for with index 0
    // further down. An empty File switches the backup off.
    kelto::SendJob job ("patch send", { { place, patch.message } }, send.noBackup ? juce::File() : backupRootFor (options), sendOptions);
    auto& sender = job.sender;
    // Asked by the sender between its steps, so a stop takes effect there and not in the middle of
    // a message.
    sender.stopRequested = [] { return interrupt::requested(); };
    // Runs in the middle of runJob, once the old patch is on disk and before the new one goes out.
    // The user thus knows where the backup is even if the sending fails.
    sender.onBackupSaved = [&]
    {
        say (patchText::backedUp (placeText, PatchLibrary::nameOf (sender.getOldPatches().at (place)),
                                  sender.getBackupFolder().getFullPathName()));
    };

    // The last point at which nothing at all has been exchanged about this patch; from here on a
    // stop is the sender's to handle.
    if (interrupt::requested())
        fail (exitCode::interrupted, "Interrupted: nothing was sent.");
    runJob (link, job);
    // Recorded before the checks below, because they throw; a send that failed or was stopped has
    // to be in the journal too.
    kelto::Journal::get().record ("patch send", placeText + " " + PatchLibrary::nameOf (patch.message), sender.getSummary());

    failUnlessSent (sender, "Interrupted: nothing was sent.", "To send it without a backup: --no-backup.");

    // The outcome of the sending itself. It is asked for after failUnlessSent, which has thrown if
    // the exchange ended before its sending stage.
    const auto* restore = sender.getRestore();
    // Cancelled with a count of 1 is another matter: the patch has gone out, so it must not be
    // called unsent, and the code goes on to the outcome.
    if (restore->getEnding() == PatchRestore::Ending::cancelled && restore->getSentCount() == 0)
        fail (exitCode::interrupted, "Interrupted: nothing was sent.");
    // Not taken by the output: the Kelto had gone.
    if (restore->getSentCount() == 0)
        fail (exitCode::noKelto, str (patchText::disconnectedWhileSending.trimEnd()));

    // With --name the stored form is shown, because that is what the Kelto now holds; it can
    // differ from what was typed.
    const auto sentTo = "Sent to " + placeText + ":" + kelto::printable (send.name ? storedName : patch.name);
    // Set before the outcome is judged, so that a run that ends in "different" or "no answer"
    // still gives place, name and backup folder in its JSON.
    jsonResult::set ("place", placeText);
    jsonResult::set ("name", (send.name ? storedName : patch.name).trimEnd());
    jsonResult::set ("backup", orNull (sender.getBackupFolder() != juce::File(), sender.getBackupFolder().getFullPathName()));
    // Indexed by the numeric value of PatchRestore::Outcome. The words have to stay in the order
    // of that enum, and a new outcome needs a word here.
    const char* const readBack[] = { "pending", "identical", "different", "no answer", "not read back" };
    jsonResult::set ("readBack", readBack[(int) restore->getOutcome (0)]);
    switch (restore->getOutcome (0))
    {
        case PatchRestore::Outcome::identical:
            say (sentTo + ", read back identical.");
            jsonResult::set ("result", sentTo + ", read back identical.");
            return exitCode::done;
        case PatchRestore::Outcome::notVerified:
            say (sentTo + ", not read back.");
            jsonResult::set ("result", sentTo + ", not read back.");
            return exitCode::done;
        case PatchRestore::Outcome::differs:
            // The patch was sent and something else came back, so the old patch may be gone; this
            // is why the backup folder is already in the JSON.
            fail (exitCode::transferFailed, str (sentTo + ", but the Kelto read it back different: it did not store the patch as sent."));
        case PatchRestore::Outcome::noAnswer:
        // No answer and still pending leave the switch together, and the restore's ending decides
        // below which of two reasons is given.
        case PatchRestore::Outcome::pending: break;
    }
    // A lost Kelto explains the missing read-back, so it is tested before time is blamed for it.
    if (restore->getEnding() == PatchRestore::Ending::deviceLost)
        fail (exitCode::noKelto, str (sentTo + ", but the Kelto went away before it was read back."));
    // Says that the patch was sent, because it was, and gives the command that checks it by hand.
    fail (exitCode::noAnswer, str (sentTo + ", but it was not read back: no answer in time. To check it: keltoutil patch get "
                                   + kelto::Place::at (place).bankLetter() + " " + juce::String (kelto::Place::at (place).slot)));
}

// Saves the whole memory, one file for each patch. Single files that cannot be written do not stop
// it; they are counted and decide the exit code at the end.
int patchDumpAll (const Options& options, const PatchDumpAllOptions& dumpAll)
{
    startArchive (options);
    const auto& path = dumpAll.directory;
    // The folder is made before the Kelto is opened, so a path that cannot be used costs no
    // transfer.
    if (const auto made = kelto::files::makeFolder (path); made.failed())
        fail (exitCode::badFile, str (made.getErrorMessage()) + ".");

    // A dump folder holds one Dump All: written beside an older one, places
    // whose names changed would have two files, and the folder could not be
    // restored. Nothing is asked for then.
    if (const int dumps = syxFilesIn (path); dumps > 0)
        fail (exitCode::badFile, str (kelto::printablePath (path) + " already holds " + juce::String (dumps)
                                      + (dumps == 1 ? " .syx file" : " .syx files")
                                      + "; a Dump All goes into a folder of its own. Give a new folder, such as: keltoutil patch dump-all "
                                      + kelto::printablePath (freshFolderBeside (path))));

    Kelto device (options, kelto::emu::Mode::running);
    auto& link = connectOrFail (device, Use::reads);

    // Interrupted before anything was asked for: nothing is.
    if (interrupt::requested())
        fail (exitCode::interrupted, "Interrupted before the patches were asked for; nothing was written.");

    // Kept in a variable to the end, since a whole memory takes long enough for a computer to fall
    // asleep over it.
    const auto awake = keepAwake ("Dump All");
    say (patchText::waiting);

    // The quiet time ends the bulk of the dumps; what did not come is asked
    // for again, as in the window. What is not a valid dump is passed over.
    PatchDumpAll::Options dumpOptions;
    // The option is in seconds and the job counts in milliseconds.
    dumpOptions.quietMs = patchTimes::milliseconds (dumpAll.quietSeconds);
    // The job is told the folder as a juce::File, but the files are written by the write callback
    // below, which uses the path's original bytes.
    kelto::DumpAllJob job (resolve (path), dumpOptions);
    auto& dump = job.dump;

    // How many dumps went to each file name in this run, with onWriteFailed taking failed ones off
    // again. A count above one means that later dumps replaced earlier ones.
    std::map<juce::String, int> timesWritten;
    // The names in order of first arrival. The map sorts its keys and could not give that order
    // back.
    juce::StringArray order;

    dump.onPatch = [&] (const patchData& patch)
    {
        // Not trimmed: a name can end in spaces. The console's blank line after it is left out.
        std::cout << patchText::dumped (patch).dropLastCharacters (1) << std::flush;
        const auto fileName = patch.getFileName();
        // The old value is compared: a name seen for the first time reads 0, is added and then
        // stands at 1. A second dump of that name finds 1 and only raises the count.
        if (timesWritten[fileName]++ == 0)
            order.add (fileName);
    };
    // File names are joined to the path as it was typed, so a folder whose name is not valid UTF-8
    // still gets its files.
    dump.write = [&] (const patchData& patch) { return patch.writeToFile (kelto::files::childPath (path, patch.getFileName().toStdString())); };
    dump.onWriteFailed = [&] (const juce::String& fileName, const juce::Result& failure)
    {
        say (patchText::writeFailed (failure));
        // Takes back what onPatch counted. One dump that failed goes from 1 to 0 and its name is
        // dropped; with two dumps of which one failed it goes from 2 to 1 and the name stays.
        if (--timesWritten[fileName] == 0)
            order.removeString (fileName);
    };

    runJob (link, job);
    // The job's own summary goes into the journal, before any of the returns, so that interrupted
    // dumps are recorded as well.
    kelto::Journal::get().record ("Dump All", journalPath (path), dump.getSummary());

    // Counts names, not dumps: three patches under one name are one file. The next lines say which
    // names that happened to.
    say ("Wrote " + juce::String (order.size()) + " patch files into " + kelto::printablePath (path) + ".");
    for (const auto& name : order)
        if (timesWritten[name] > 1)
            say ("Written " + juce::String (timesWritten[name]) + " times under the same name, the last one kept: " + name);
    say (dump.getSummary());

    // An interrupt or a lost Kelto is judged before write failures and gaps, both of which may
    // merely follow from it.
    switch (dump.getEnding())
    {
        case PatchDumpAll::Ending::cancelled: return exitCode::interrupted;
        case PatchDumpAll::Ending::deviceLost: return exitCode::noKelto;
        case PatchDumpAll::Ending::finished:
        case PatchDumpAll::Ending::running: break;
    }
    // A file that could not be written outranks a patch that did not come: the first needs the
    // user to act, the second may need no more than another run.
    if (dump.getWriteFailures() > 0)
        return exitCode::badFile;
    // Every place has to have come for 0; a single missing one gives 5, though the files that were
    // written stay.
    return dump.getMissing().empty() ? exitCode::done : exitCode::noAnswer;
}

// Sends a folder of dumps or a bank file back. The plan is made and refused as a whole, so a
// folder with a contradiction in it changes nothing on the Kelto.
int patchRestore (const Options& options, const PatchRestoreOptions& restoreArgs)
{
    startArchive (options);
    if (restoreArgs.json)
        jsonResult::enable();
    const auto& path = restoreArgs.directory;
    // A folder of dumps, or a bank file: one .syx holding many dumps. Either
    // is checked before anything looks for the Kelto, and read under the name
    // the system gave, which need not be UTF-8.
    if (! kelto::files::pathExists (path) || kelto::files::isFolderPath (path))
        if (const auto why = kelto::files::whyNotListable (path); why.isNotEmpty())
            fail (exitCode::badFile, str (kelto::printablePath (path) + " " + why + "."));
    // The plan holds the patches to send, and beside them the files that were passed over and
    // those that could not be read, which are listed at the end.
    auto plan = dumpFiles::scanAny (path);
    // An empty text means that the plan may be carried out. This stands before the Kelto is
    // opened, so a bad folder is reported without one connected.
    if (const auto refused = dumpFiles::refusal (plan); refused.isNotEmpty())
        fail (exitCode::badFile, str (refused.trimEnd()));

    Kelto device (options, kelto::emu::Mode::running);
    // Unread and unverified, a restore only sends: it does without the Kelto's input.
    auto& link = connectOrFail (device, restoreArgs.noVerify && restoreArgs.noBackup ? Use::sendsOnly : Use::writes);

    const auto awake = keepAwake ("the restore");
    // The number is read from the plan here, while it still has its patches; the job takes them
    // over below.
    say (patchText::restoring ((int) plan.patches.size(), shownName (path)));

    // As the library's Send Changes: what the restore overwrites is read and
    // backed up first (the whole memory at once when many places change), and
    // nothing is sent when that fails.
    PatchRestore::Options restoreOptions;
    restoreOptions.verify = ! restoreArgs.noVerify;
    // Taken before std::move hands the plan to the job. Read afterwards it could be 0, and the
    // progress line would be made for no patches.
    const auto total = (uint32_t) plan.patches.size();
    kelto::SendJob job ("patch restore", std::move (plan), restoreArgs.noBackup ? juce::File() : backupRootFor (options), restoreOptions);
    auto& sender = job.sender;
    // Made before the callbacks that draw on it, and it outlives the job's run.
    ProgressLine line (total, ProgressLine::stdoutIsTerminal(), "patches");

    sender.stopRequested = [] { return interrupt::requested(); };
    // Tells the user how to undo the restore before the first patch goes out. The folder is quoted
    // because the path may hold spaces, and --emulated is repeated so the command reaches the same
    // kind of Kelto.
    sender.onBackupSaved = [&]
    {
        const auto folder = sender.getBackupFolder().getFullPathName();
        const auto count = (int) sender.getOldPatches().size();
        say ("Backed up the " + juce::String (count) + (count == 1 ? " patch" : " patches") + " it overwrites in " + folder
             + "\nTo put them back: keltoutil " + (options.emulated ? "--emulated " : "") + "patch restore \"" + folder + "\"");
    };
    // Given as a patch begins, so the line shows how many came before it; the step to the full
    // number follows after a finished run.
    sender.onPatchStarting = [&] (int index) { line.update ((uint32_t) index); };

    // Ctrl-C while the folder was read, or the old patches were: nothing is
    // sent at all.
    if (interrupt::requested())
        fail (exitCode::interrupted, "Interrupted: nothing was sent.");
    runJob (link, job);
    // Written before failUnlessSent can throw, so a restore that was called off during the backup
    // also leaves an entry.
    kelto::Journal::get().record ("patch restore", journalPath (path), sender.getSummary());

    {
        const auto summary = str (sender.getSummary().trimEnd());
        // Cuts the summary's own opening word off, so the message has a single one. For "Stopped:
        // nothing was sent" the colon is at 7 and the text from 9 on, "nothing was sent", follows
        // "Interrupted: ".
        failUnlessSent (sender, "Interrupted: " + summary.substr (summary.find (':') + 2), "To restore without a backup: --no-backup.");
    }

    // Refers into the sender, as do the plan and the outcomes read from it below; the job stays
    // alive until the function returns.
    const auto& restore = *sender.getRestore();
    // Only a run to the end fills the line. After a stop it stays at the last patch begun, which
    // is what the user should see.
    if (restore.getEnding() == PatchRestore::Ending::finished)
        line.update ((uint32_t) restore.getTotal());
    line.finish();
    say (restore.getSummary());

    // One list of places for each Outcome, indexed by the enum's value. Its five entries are the
    // same five words patchSend names, and a sixth outcome would need a larger array.
    juce::StringArray outcome[5];
    for (int i = 0; i < restore.getTotal(); ++i)
        outcome[(int) restore.getOutcome (i)].add (restore.getPlan().patches[(size_t) i].placeText());
    jsonResult::set ("total", restore.getTotal());
    // Can be less than total when the run was stopped or the Kelto was lost; the two are given
    // separately so that a script can see it.
    jsonResult::set ("sent", restore.getSentCount());
    jsonResult::set ("verified", restoreOptions.verify);
    jsonResult::set ("identical", (int) outcome[(int) PatchRestore::Outcome::identical].size());
    // Places are listed by name where the user may want to act on them; for the identical ones a
    // number is enough.
    jsonResult::set ("different", jsonResult::list (outcome[(int) PatchRestore::Outcome::differs]));
    jsonResult::set ("noAnswer", jsonResult::list (outcome[(int) PatchRestore::Outcome::noAnswer]));
    jsonResult::set ("skipped", jsonResult::list (restore.getPlan().skipped));
    jsonResult::set ("unreadable", jsonResult::list (restore.getPlan().unreadable));
    jsonResult::set ("backup", orNull (sender.getBackupFolder() != juce::File(), sender.getBackupFolder().getFullPathName()));
    jsonResult::set ("result", restore.getSummary().trim());

    // How the run ended comes before how the patches fared: after a stop or a lost Kelto, some of
    // them were never tried.
    switch (restore.getEnding())
    {
        case PatchRestore::Ending::cancelled: return exitCode::interrupted;
        case PatchRestore::Ending::deviceLost: return exitCode::noKelto;
        case PatchRestore::Ending::finished:
        case PatchRestore::Ending::running: break;
    }

    // A patch that came back different is certain to be wrong on the Kelto, while a missing answer
    // leaves it open, so this test comes first.
    if (restore.countOutcome (PatchRestore::Outcome::differs) > 0)
        return exitCode::transferFailed;
    if (restore.countOutcome (PatchRestore::Outcome::noAnswer) > 0)
        return exitCode::noAnswer;
    // Files that were passed over or unreadable do not change the code; they appear in the JSON
    // lists. With --no-verify this is reached as soon as everything was sent.
    return exitCode::done;
}

// Reads the whole memory and prints names; no file is written. Patches that came are listed even
// when others did not.
int patchList (const Options& options, const PatchListOptions& list)
{
    startArchive (options);
    Kelto device (options, kelto::emu::Mode::running);
    auto& link = connectOrFail (device, Use::reads);

    PatchLibrary library;
    // An empty list of places asks for the whole memory in one go.
    const auto read = readInto (library, link, {});
    // After this line a gap in the library can only mean that no answer came in time.
    failUnlessReadThrough (read, "the patches");

    if (list.json)
    {
        // The text is put together by hand, one patch to a line, so that it reads well and can be
        // searched line by line. Names go through jsonString, which has to do the quoting.
        std::string text = "{\"patches\": [";
        // Places that were not read are skipped, so the loop's number cannot say whether a comma
        // is due. If place 0 is missing, place 1 is the first and must have none.
        bool first = true;
        for (int place = 0; place < PatchLibrary::kPlaces; ++place)
        {
            if (! library.isRead (place))
                continue;
            text += first ? "\n" : ",\n";
            first = false;
            text += "  {\"place\": " + jsonString (kelto::Place::textOf (place)) + ", \"bank\": " + jsonString (kelto::Place::at (place).bankLetter())
                    + ", \"slot\": " + std::to_string (kelto::Place::at (place).slot) + ", \"name\": " + jsonString (library.keltoName (place)) + "}";
        }
        text += "\n], \"notRead\": [";
        // Nothing is skipped in this list, so here the index itself tells the first entry.
        for (size_t i = 0; i < read.missing.size(); ++i)
            text += (i == 0 ? "" : ", ") + jsonString (kelto::Place::textOf (read.missing[i]));
        std::cout << text << "]}" << std::endl;
    }
    else
    {
        // Goes by place number rather than by arrival, so two runs can be compared as text.
        for (int place = 0; place < PatchLibrary::kPlaces; ++place)
            if (library.isRead (place))
                std::cout << kelto::Place::textOf (place) << " " << kelto::printable (library.keltoName (place)) << '\n';
        std::cout << std::flush;
    }

    if (read.missing.empty())
        return exitCode::done;
    // On stderr, so that the list or the JSON on stdout stays free of it when it is piped into
    // another program.
    std::cerr << "keltoutil: Not read, no answer in time: " << PatchDumpAll::placeRanges (read.missing) << ".\n";
    return exitCode::noAnswer;
}

// Loads the other side of the comparison and leaves the rest to compareWithKelto, which takes any
// set of dumps and not just a file or folder.
int patchDiff (const Options& options, const PatchDiffOptions& diff)
{
    startArchive (options);
    if (diff.json)
        jsonResult::enable();
    const auto shown = shownName (diff.path);
    // Not there at all, or not to be reached (a link that leads in a loop, a
    // folder on the way that cannot be entered): the system's reason.
    if (! kelto::files::pathExists (diff.path))
        fail (exitCode::badFile, str (kelto::printablePath (diff.path) + " " + kelto::files::whyNotListable (diff.path) + "."));
    const auto other = bankFile::loadAny (diff.path);
    // Checked before the Kelto is opened, like the missing path above, so both give the code for
    // files whether or not one is connected.
    if (! other.ok())
        fail (exitCode::badFile, str (other.error.trim()));
    // The last argument is how a difference names the other side; the name itself goes in
    // separately, for the closing sentence.
    return compareWithKelto (options, other, shown, kelto::files::isFolderPath (diff.path) ? juce::String ("the folder") : juce::String ("the file"));
}

// Has no output of its own but what say prints and what goes into the JSON, and reports
// differences through the exit code, not by throwing.
int compareWithKelto (const Options& options, const bankFile::Read& other, const juce::String& shown, const juce::String& otherSource)
{
    Kelto device (options, kelto::emu::Mode::running);
    auto& link = connectOrFail (device, Use::reads);

    // A few places are asked for one by one; more, with the whole-memory request.
    std::vector<int> places;
    // Up to 16 dumps are listed by place. From 17 on places stays empty, which readInto takes as a
    // request for the whole memory; places beyond the dumps are then read too, but not compared.
    if (other.dumps.size() <= 16)
        for (const auto& [place, dump] : other.dumps)
            places.push_back (place);

    PatchLibrary library;
    // What did not come is not looked at in read.missing; compare finds those places unread in the
    // library and reports them itself.
    const auto read = readInto (library, link, places);
    failUnlessReadThrough (read, "the patches to compare");

    const auto differences = library.compare (other.dumps);
    int differing = 0, unread = 0;
    juce::StringArray differPlaces, unreadPlaces, lines;
    // One entry for a place that differs or could not be read. The flag read separates the two, so
    // a place without an answer is never counted as a difference.
    for (const auto& d : differences)
    {
        const auto line = kelto::printable (d.describe (otherSource));
        say (line);
        // Every line that is printed is also collected, since the JSON's result holds the whole
        // text.
        lines.add (line);
        ++(d.read ? differing : unread);
        (d.read ? differPlaces : unreadPlaces).add (kelto::Place::textOf (d.place));
    }
    jsonResult::set ("total", (int) other.dumps.size());
    jsonResult::set ("differ", jsonResult::list (differPlaces));
    jsonResult::set ("notRead", jsonResult::list (unreadPlaces));
    jsonResult::set ("notADump", jsonResult::list (other.notADump));
    jsonResult::set ("unreadable", jsonResult::list (other.unreadable));

    // The number of dumps on the other side, so it is the measure for both counts, also when the
    // whole memory was read.
    const int total = (int) other.dumps.size();
    // With 40 dumps, 3 differing and 2 unread it says "3 of 40 places differ; 2 could not be read
    // from the Kelto." With none differing but 2 unread it starts "0 of 40", as "No place differs"
    // would claim too much.
    const auto verdict = differing == 0 && unread == 0
                             ? "No place differs: the Kelto holds all " + juce::String (total) + " patches of " + shown + " as they are there."
                             : juce::String (differing) + " of " + juce::String (total) + " places differ"
                                   + (unread > 0 ? "; " + juce::String (unread) + " could not be read from the Kelto" : juce::String()) + ".";
    say (verdict);
    lines.add (verdict);

    // What the folder holds beyond the compared dumps was not compared: a
    // clean result would claim more than was checked.
    const int notTaken = other.notADump.size() + other.unreadable.size();
    // Prints a line and keeps it for the JSON, so the two cannot drift apart for the notes that
    // follow.
    const auto tell = [&lines] (const juce::String& line)
    {
        say (line);
        lines.add (line);
    };
    if (! other.notADump.isEmpty())
        tell ("Not compared, not a patch dump: " + other.notADump.joinIntoString (", "));
    if (! other.unreadable.isEmpty())
        tell ("Not compared, unreadable: " + other.unreadable.joinIntoString (", "));
    if (notTaken > 0)
        tell (juce::String (notTaken) + (notTaken == 1 ? " file" : " files") + " of " + shown + " could not be compared.");
    // Set last, after the notes about files have been added; earlier it would lack them.
    jsonResult::set ("result", lines.joinIntoString ("\n"));

    // The order is the one the help text promises: a found difference first, then files that could
    // not be compared, then places that did not come.
    if (differing > 0)
        return exitCode::differ;
    if (notTaken > 0)
        return exitCode::badFile;
    // Reached when every dump that was compared is the same and no file was left out, so what is
    // still open is whether all places answered.
    return unread > 0 ? exitCode::noAnswer : exitCode::done;
}

// Waits for dumps started on the Kelto's own panel and writes each as it comes. It ends on the
// count, a quiet spell, Ctrl-C or a lost Kelto, and what was written by then is kept.
int patchReceive (const Options& options, const PatchReceiveOptions& receive)
{
    startArchive (options);
    const auto& path = receive.directory;
    if (const auto made = kelto::files::makeFolder (path); made.failed())
        fail (exitCode::badFile, str (made.getErrorMessage()) + ".");

    Kelto device (options, kelto::emu::Mode::running);
    auto& link = connectOrFail (device, Use::reads);

    // Each dump the Kelto sends unasked, as it comes, on this thread's message
    // loop: nothing is asked for, so no job runs and every dump is the receiver's.
    const double idleMs = receive.timeoutSeconds * 1000.0;
    // The quiet time runs from here, so the first dump has the same time to come as any later one.
    double lastMs = juce::Time::getMillisecondCounterHiRes();
    // Changed by the callback and read by the loop. Both run on this thread, one inside the other,
    // so they need no lock.
    int received = 0, failures = 0;
    std::map<std::string, int> timesWritten;
    archive::recorder::Operation archived ("Receive");
    link.onUnasked = [&] (const juce::MemoryBlock& message, double)
    {
        // Set before the message is examined, so anything that comes starts the quiet time again,
        // even a message that is then passed over.
        lastMs = juce::Time::getMillisecondCounterHiRes();
        patchData patch;
        // A message that is no patch dump is mentioned and dropped. It is neither received nor a
        // failure, and does not touch the exit code.
        if (patch.parseDump (message) != patchLoaded)
        {
            say ("Passed over a System Exclusive message that is not a patch dump (" + juce::String ((int) message.getSize()) + " bytes).");
            return;
        }
        // Never over a file that was there before this run; a place sent
        // again in this run replaces its own file.
        auto name = patch.getFileName();
        auto target = kelto::files::childPath (path, name.toStdString());
        if (timesWritten.count (target) == 0)
            for (int n = 2; kelto::files::pathExists (target); ++n)
                target = kelto::files::childPath (path, (name.upToLastOccurrenceOf (".syx", false, false) + " (" + juce::String (n) + ").syx").toStdString());
        if (const auto written = patch.writeToFile (target); written.failed())
        {
            // Counted apart and returned from at once, so a dump that was not saved does not use
            // up one of --count and is not put into the archive.
            ++failures;
            say (patchText::writeFailed (written));
            return;
        }
        // Comes after the file has been written, because the entry names that file.
        archived.record (patch.message, kelto::Place { patch.bank, patch.slot }.index(), archive::How::fetched, kelto::printablePath (target));
        ++timesWritten[target];
        ++received;
        say (patchText::dumped (patch).trimEnd() + "  -> " + kelto::printablePath (target));
    };

    // The instrument is used without a null test, since connectOrFail has returned and a Kelto is
    // therefore in use.
    say ("Waiting for dumps from the Kelto's panel (" + link.getInstrument()->describe() + ")...");
    auto* messageManager = juce::MessageManager::getInstance();
    bool interrupted = false, gone = false;
    // A count of 0 never ends the loop by itself. With a limit, only dumps that were written count
    // towards it.
    while (receive.count == 0 || received < receive.count)
    {
        // Incoming messages reach onUnasked inside this call. The 20 ms are short enough for
        // Ctrl-C and a pulled cable to be noticed promptly, and the waiting happens here instead
        // of in a busy loop.
        messageManager->runDispatchLoopUntil (20);
        if (interrupt::requested())
        {
            interrupted = true;
            break;
        }
        // Asked on every round, because a lost Kelto sends nothing and would otherwise look like
        // one that is merely quiet until the time is up.
        if (! link.isStillConnected())
        {
            gone = true;
            break;
        }
        // Measured from the last message, not from the start: with 60 s and a dump at second 50
        // the loop goes on to second 110 at least.
        if (juce::Time::getMillisecondCounterHiRes() - lastMs >= idleMs)
            break;
    }
    // The callback holds references to locals of this function. It is taken off before they go,
    // and before the totals below are read.
    link.onUnasked = nullptr;

    const auto summary = "Received " + juce::String (received) + (received == 1 ? " patch dump" : " patch dumps") + " into "
                         + kelto::printablePath (path) + ".";
    say (summary);
    // One entry for the whole run, with the folder and the number of dumps, written before the
    // endings are told apart.
    kelto::Journal::get().record ("patch receive", journalPath (path), summary);
    if (failures > 0)
        say ("Files that could not be written: " + juce::String (failures));

    // The endings are judged in order of cause: a stop or a lost Kelto explains a short count, so
    // neither is reported as missing dumps.
    if (interrupted)
        return exitCode::interrupted;
    if (gone)
    {
        say ("The Kelto went away.");
        return exitCode::noKelto;
    }
    // Even with every other dump saved, one file that could not be written gives the code for
    // files.
    if (failures > 0)
        return exitCode::badFile;
    // Time ran out too early in two cases: nothing came at all, or fewer than --count. Without
    // --count one dump is enough for success; with --count 3 and 2 received it says "No further
    // dump came" and gives 5.
    if (received == 0 || (receive.count > 0 && received < receive.count))
    {
        say ("No " + juce::String (received == 0 ? "dump" : "further dump") + " came within " + juce::String (receive.timeoutSeconds) + " s.");
        return exitCode::noAnswer;
    }
    return exitCode::done;
}
} // namespace commands
