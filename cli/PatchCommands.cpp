#include "cli/PatchCommands.h"

#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "cli/Seconds.h"
#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchRestore.h"
#include "patch/PatchTexts.h"
#include "patch/patchData.h"

#include <cmath>

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <memory>

namespace commands
{
namespace
{
std::optional<std::string> given (const CLI::Option* option, const std::string& value)
{
    return option->count() > 0 ? std::optional<std::string> (value) : std::nullopt;
}

void setupGet (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchGetOptions>();
    auto output = std::make_shared<std::string>();
    auto* sub = patch.add_subcommand ("get", "Fetch one patch and write it to a .syx file");
    sub->add_option ("BANK", opt->bank, "Bank letter, A to F")->required();
    sub->add_option ("SLOT", opt->slot, "Slot number, 0 to 63")->required();
    auto* outputOption = sub->add_option ("-o", *output, "File or folder to write to (default: the current folder)");
    sub->add_option ("--timeout", opt->timeoutSeconds, "Wait this long for the patch (default 5)")
        ->check (secondsFromTo (0.0, kLongestAnswerSeconds, false));
    sub->callback ([&options, &result, opt, output, outputOption] {
        opt->output = given (outputOption, *output);
        result = patchGet (options, *opt);
    });
}

void setupSend (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchSendOptions>();
    auto bank = std::make_shared<std::string>(), slot = std::make_shared<std::string>(), name = std::make_shared<std::string>();
    auto* sub = patch.add_subcommand ("send", "Send a .syx patch file to the Kelto, optionally to another place or under another name");
    sub->add_option ("FILE", opt->file, ".syx patch file")->required();
    auto* bankOption = sub->add_option ("--bank", *bank, "Bank letter to send it to, A to F");
    auto* slotOption = sub->add_option ("--slot", *slot, "Slot to send it to, 0 to 63");
    auto* nameOption = sub->add_option ("--name", *name, "New name, at most 16 characters");
    sub->callback ([&options, &result, opt, bank, slot, name, bankOption, slotOption, nameOption] {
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
    sub->add_option ("--quiet-time", opt->quietSeconds, "End when no patch came for this long (default 2)")
        ->check (secondsFromTo (0.0, kLongestAnswerSeconds, false));
    sub->callback ([&options, &result, opt] { result = patchDumpAll (options, *opt); });
}

void setupRestore (CLI::App& patch, const Options& options, int& result)
{
    auto opt = std::make_shared<PatchRestoreOptions>();
    auto* sub = patch.add_subcommand ("restore", "Send every patch dump in a folder back to the Kelto, each read back and compared");
    sub->add_option ("DIR", opt->directory, "Folder of .syx patch dumps, one for each bank and slot")->required();
    sub->add_flag ("--no-verify", opt->noVerify, "Send only; do not read each patch back");
    sub->footer ("\nExits 0 when every patch was sent (and read back identical), 2 when the folder holds no\n"
                 "patch dump or two files for one bank and slot (nothing is sent then), 3 when the Kelto\n"
                 "is absent or went away, 4 when a patch read back different, 5 when a read-back did not\n"
                 "come in time (4 wins over 5), 130 on Ctrl-C, which stops between two patches.");
    sub->callback ([&options, &result, opt] { result = patchRestore (options, *opt); });
}
} // namespace

void setupPatch (CLI::App& app, const Options& options, int& result)
{
    auto* patch = app.add_subcommand ("patch", "Fetch, send, dump and restore patches over MIDI");
    patch->require_subcommand (1);
    setupGet (*patch, options, result);
    setupSend (*patch, options, result);
    setupDumpAll (*patch, options, result);
    setupRestore (*patch, options, result);
}

//==============================================================================
namespace
{
// What the bank box takes: one letter A to F, either case.
juce::String checkBank (const std::string& text)
{
    const auto bank = juce::String (text).toUpperCase();
    if (bank.length() != 1 || ! bank.containsOnly ("ABCDEF"))
        fail (exitCode::usage, "BANK must be one letter from A to F, not '" + text + "'.");
    return bank;
}

// What the slot box takes: one or two digits; unlike the box, a slot above 63
// is refused rather than turned into 00, which would send to another slot.
juce::String checkSlot (const std::string& text)
{
    const juce::String slot (text);
    if (slot.isEmpty() || slot.length() > 2 || ! slot.containsOnly ("0123456789") || slotTextValue (slot) > 63)
        fail (exitCode::usage, "SLOT must be a number from 0 to 63, not '" + text + "'.");
    return slotText ((int) slotTextValue (slot));
}

juce::File resolve (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
}

// Paths are kept as the system gave them, bytes that need not be UTF-8; a
// relative one is taken from the working folder by the system itself.
std::string joinPath (const std::string& folder, const juce::String& name)
{
    if (folder.empty())
        return name.toStdString();
    return folder + (kelto::files::namesFolder (folder) ? "" : "/") + name.toStdString();
}

// The last part of a path, as the console shows a file.
juce::String shownName (const std::string& path)
{
    auto end = path.size();
    while (end > 1 && kelto::files::namesFolder (path.substr (0, end)))
        --end;
    auto start = end;
    while (start > 0 && ! kelto::files::namesFolder (path.substr (0, start)))
        --start;
    return kelto::printablePath (path.substr (start, end - start));
}

bool isFolder (const std::string& path)
{
    return kelto::files::whyNotListable (path).isEmpty();
}

// Runs this thread's message loop, as the window's would, until `finished` is
// set: what the Kelto sent is handed to `work` between two turns of the loop,
// and Ctrl-C (or SIGTERM, SIGHUP) cancels it.
template <typename Work>
void runOnMessageLoop (Work& work, SysexCollector& collector, const bool& finished)
{
    auto* messageManager = juce::MessageManager::getInstance();
    while (! finished)
    {
        messageManager->runDispatchLoopUntil (5);
        while (! finished)
        {
            const auto message = collector.take();
            if (! message.has_value())
                break;
            work.handleSysex (*message);
        }
        if (interrupt::requested())
            work.cancel();
    }
}
} // namespace

int patchGet (const Options& options, const PatchGetOptions& get)
{
    const auto bank = checkBank (get.bank);
    const auto slot = checkSlot (get.slot);

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);

    say (patchText::waiting);
    output->sendMessageNow (makePatchRequest (bank, slot));

    // Only a dump of the place asked for is the answer; anything else that
    // comes meanwhile is passed over, within the one time limit.
    const int wantedBank = bankTextValue (bank) - 10;
    const int wantedSlot = (int) slotTextValue (slot);
    const double end = juce::Time::getMillisecondCounterHiRes() + get.timeoutSeconds * 1000.0;
    patchData patch;
    bool invalid = false;
    for (;;)
    {
        const auto left = (int) std::ceil (end - juce::Time::getMillisecondCounterHiRes());
        const auto answer = left > 0 ? collector.next (left) : std::nullopt;
        if (! answer.has_value())
        {
            if (interrupt::requested())
                fail (exitCode::interrupted, "Interrupted while waiting for the patch.");
            if (invalid)
                fail (exitCode::transferFailed, str (patchText::invalidData.trimEnd()));
            fail (exitCode::noAnswer, str (patchText::noAnswer (get.timeoutSeconds).trimEnd()));
        }

        patchData candidate;
        if (candidate.parseDump (*answer) != patchLoaded)
        {
            invalid = true;
            continue;
        }
        if (! dumpRules::isFor (candidate, wantedBank, wantedSlot))
        {
            say (patchText::passedOver (candidate, bank + slot));
            continue;
        }
        patch = candidate;
        break;
    }

    say (patchText::loaded (patch));

    // -o FILE, -o FOLDER, or -o FOLDER/ (made when missing); by default the working folder.
    std::string target = patch.getFileName().toStdString();
    if (get.output.has_value())
    {
        const auto& chosen = *get.output;
        if (kelto::files::namesFolder (chosen))
        {
            if (const auto made = kelto::files::makeFolder (chosen); made.failed())
                fail (exitCode::badFile, str (made.getErrorMessage()) + ".");
        }
        target = isFolder (chosen) ? joinPath (chosen, patch.getFileName()) : chosen;
    }

    if (const auto written = patch.writeToPath (target); written.failed())
        fail (exitCode::badFile, str (patchText::writeFailed (written).trimEnd()) + " Nothing was changed.");

    say ("Wrote " + kelto::printablePath (target));
    return exitCode::done;
}

int patchSend (const Options& options, const PatchSendOptions& send)
{
    // Options are checked before anything is read or sent.
    const auto bank = send.bank ? std::optional<juce::String> (checkBank (*send.bank)) : std::nullopt;
    const auto slot = send.slot ? std::optional<juce::String> (checkSlot (*send.slot)) : std::nullopt;
    if (send.name && juce::String (*send.name).length() > patchData::kNameLength)
        fail (exitCode::usage, "NAME can have at most 16 characters.");

    const auto fileName = shownName (send.file);
    patchData patch;
    say (patchText::loadingFile (fileName));

    juce::String reason;
    switch (patch.loadFromPath (send.file, &reason))
    {
        case patchLoaded: break;
        case patchCannotRead: fail (exitCode::badFile, str (patchText::couldNotOpen (fileName, reason).trimEnd()));
        default:
            fail (exitCode::badFile, str (patchText::notAPatchFile (fileName, reason).trimEnd())
                                         + (reason.contains ("System Exclusive messages")
                                                ? " To send several patches, put each in a file of its own in one folder and use: keltoutil patch restore FOLDER"
                                                : ""));
    }
    say (patchText::loaded (patch));

    // Loading fills the page's empty boxes, and each filled box writes its
    // text back into the dump, as typing would.
    patch.writePlace (bankText (patch.bank), slotText (patch.slot),
                      patch.name.isNotEmpty() ? std::optional<juce::String> (patch.name) : std::nullopt);
    patch.writePlace (bank, slot, send.name ? std::optional<juce::String> (juce::String (*send.name)) : std::nullopt);

    // Exactly one patch, to the place it says, or nothing.
    if (const auto checked = dumpRules::check (patch.message); ! checked.ok())
        fail (exitCode::badFile, str (patchText::notSent (checked.reason).trimEnd()));

    const auto typedName = send.name ? juce::String::fromUTF8 (send.name->data(), (int) send.name->size()) : patch.name;
    const auto storedName = dumpRules::nameAsStored (typedName);
    if (send.name && storedName != typedName.trimCharactersAtEnd (" "))
        say (patchText::nameChanged (storedName));

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);

    const auto body = patch.getSendBody();
    const bool sent = output->sendMessageNow (juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize()));

    // An output whose Kelto has gone takes the bytes and drops them.
    if (! sent || device.findPorts().output.isEmpty())
        fail (exitCode::noKelto, str (patchText::disconnectedWhileSending.trimEnd()));

    say ("Sent to " + (bank ? *bank : bankText (patch.bank)) + (slot ? *slot : slotText (patch.slot)) + ":"
         + kelto::printable (send.name ? storedName : patch.name));
    return exitCode::done;
}

int patchDumpAll (const Options& options, const PatchDumpAllOptions& dumpAll)
{
    const auto& path = dumpAll.directory;
    if (const auto made = kelto::files::makeFolder (path); made.failed())
        fail (exitCode::badFile, str (made.getErrorMessage()) + ".");

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);

    // Interrupted before anything was asked for: nothing is.
    if (interrupt::requested())
        fail (exitCode::interrupted, "Interrupted before the patches were asked for; nothing was written.");

    say (patchText::waiting);

    // The quiet time ends the bulk of the dumps; what did not come is asked
    // for again, as in the window. What is not a valid dump is passed over.
    PatchDumpAll::Options dumpOptions;
    dumpOptions.quietMs = juce::jmax (1, (int) (dumpAll.quietSeconds * 1000.0));
    PatchDumpAll dump (resolve (path), dumpOptions);

    std::map<juce::String, int> timesWritten;
    juce::StringArray order;
    bool finished = false;

    dump.send = [&] (const juce::MidiMessage& m) { return output->sendMessageNow (m); };
    dump.onPatch = [&] (const patchData& patch)
    {
        // Not trimmed: a name can end in spaces. The console's blank line after it is left out.
        std::cout << patchText::dumped (patch).dropLastCharacters (1) << std::flush;
        const auto fileName = patch.getFileName();
        if (timesWritten[fileName]++ == 0)
            order.add (fileName);
    };
    dump.write = [&] (const patchData& patch) { return patch.writeToPath (joinPath (path, patch.getFileName())); };
    dump.onWriteFailed = [&] (const juce::String& fileName, const juce::Result& failure)
    {
        say (patchText::writeFailed (failure));
        if (--timesWritten[fileName] == 0)
            order.removeString (fileName);
    };
    dump.onFinished = [&] { finished = true; };

    dump.start();
    runOnMessageLoop (dump, collector, finished);

    say ("Wrote " + juce::String (order.size()) + " patch files into " + kelto::printablePath (path) + ".");
    for (const auto& name : order)
        if (timesWritten[name] > 1)
            say ("Written " + juce::String (timesWritten[name]) + " times under the same name, the last one kept: " + name);
    say (dump.getSummary());

    switch (dump.getEnding())
    {
        case PatchDumpAll::Ending::cancelled: return exitCode::interrupted;
        case PatchDumpAll::Ending::deviceLost: return exitCode::noKelto;
        case PatchDumpAll::Ending::finished:
        case PatchDumpAll::Ending::running: break;
    }
    if (dump.getWriteFailures() > 0)
        return exitCode::badFile;
    return dump.getMissing().empty() ? exitCode::done : exitCode::noAnswer;
}

int patchRestore (const Options& options, const PatchRestoreOptions& restoreArgs)
{
    const auto& path = restoreArgs.directory;
    if (const auto why = kelto::files::whyNotListable (path); why.isNotEmpty())
        fail (exitCode::badFile, str (kelto::printablePath (path) + " " + why + "."));

    // The folder is checked before anything looks for the Kelto; it is read
    // under the name the system gave, which need not be UTF-8.
    auto plan = PatchRestore::scan (path);
    if (const auto refused = PatchRestore::refusal (plan); refused.isNotEmpty())
        fail (exitCode::badFile, str (refused.trimEnd()));

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);
    // The output the restore started on: once the Kelto has gone from it (also
    // when it came back since, on a new connection) the restore stops.
    const auto connected = [&output] { return output->isStillConnected(); };

    say (patchText::restoring ((int) plan.patches.size(), shownName (path)));

    PatchRestore::Options restoreOptions;
    restoreOptions.verify = ! restoreArgs.noVerify;
    PatchRestore restore (std::move (plan), restoreOptions);
    ProgressLine line ((uint32_t) restore.getTotal(), ProgressLine::stdoutIsTerminal(), "patches");
    bool finished = false;

    restore.send = [&] (const juce::MidiMessage& message) { return output->sendMessageNow (message); };
    restore.deviceConnected = connected;
    restore.onPatchStarting = [&] (int index) { line.update ((uint32_t) index); };
    restore.onFinished = [&] { finished = true; };

    // The restore runs on this thread's message loop, as in the window; what
    // the Kelto sends is handed to it between two turns of the loop. Ctrl-C
    // while the folder was read: nothing is sent at all.
    if (interrupt::requested())
        restore.cancel();
    restore.start();
    runOnMessageLoop (restore, collector, finished);

    if (restore.getEnding() == PatchRestore::Ending::finished)
        line.update ((uint32_t) restore.getTotal());
    line.finish();
    say (restore.getSummary());

    switch (restore.getEnding())
    {
        case PatchRestore::Ending::cancelled: return exitCode::interrupted;
        case PatchRestore::Ending::deviceLost: return exitCode::noKelto;
        case PatchRestore::Ending::finished:
        case PatchRestore::Ending::running: break;
    }

    if (restore.countOutcome (PatchRestore::Outcome::differs) > 0)
        return exitCode::transferFailed;
    if (restore.countOutcome (PatchRestore::Outcome::noAnswer) > 0)
        return exitCode::noAnswer;
    return exitCode::done;
}
} // namespace commands
