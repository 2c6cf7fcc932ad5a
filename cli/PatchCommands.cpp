#include "cli/PatchCommands.h"

#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "patch/PatchRestore.h"
#include "patch/patchData.h"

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
    sub->add_option ("--timeout", opt->timeoutSeconds, "Wait this long for the patch (default 5)")->check (CLI::NonNegativeNumber);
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
        ->check (CLI::NonNegativeNumber);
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

juce::String describe (const patchData& patch)
{
    return bankText (patch.bank) + slotText (patch.slot) + ":" + patch.name;
}

juce::File resolve (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
}
} // namespace

int patchGet (const Options& options, const PatchGetOptions& get)
{
    const auto bank = checkBank (get.bank);
    const auto slot = checkSlot (get.slot);

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);

    say ("Waiting for response...");
    output->sendMessageNow (makePatchRequest (bank, slot));

    // As in the window, the first System Exclusive message that comes is the answer.
    const auto answer = collector.next ((int) (get.timeoutSeconds * 1000.0));
    if (! answer.has_value())
    {
        if (interrupt::requested())
            fail (exitCode::interrupted, "Interrupted while waiting for the patch.");
        fail (exitCode::noAnswer, "No answer from the Kelto within " + str (juce::String (get.timeoutSeconds)) + " s.");
    }

    patchData patch;
    if (patch.parseDump (*answer) != patchLoaded)
        fail (exitCode::transferFailed, "Invalid data.");

    say ("Loaded patch " + describe (patch));

    juce::File target = juce::File::getCurrentWorkingDirectory().getChildFile (patch.getFileName());
    if (get.output.has_value())
    {
        const auto chosen = resolve (*get.output);
        target = chosen.isDirectory() ? chosen.getChildFile (patch.getFileName()) : chosen;
    }

    if (! patch.writeToFile (target))
        fail (exitCode::badFile, "Error: Could not write file " + str (target.getFullPathName()));

    say ("Wrote " + target.getFullPathName());
    return exitCode::done;
}

int patchSend (const Options& options, const PatchSendOptions& send)
{
    // Options are checked before anything is read or sent.
    const auto bank = send.bank ? std::optional<juce::String> (checkBank (*send.bank)) : std::nullopt;
    const auto slot = send.slot ? std::optional<juce::String> (checkSlot (*send.slot)) : std::nullopt;
    if (send.name && juce::String (*send.name).length() > patchData::kNameLength)
        fail (exitCode::usage, "NAME can have at most 16 characters.");

    const auto file = resolve (send.file);
    patchData patch;
    say ("Loading file " + file.getFileName());

    switch (patch.loadFromFile (file))
    {
        case patchLoaded: break;
        case patchCannotRead: fail (exitCode::badFile, "Error: Could not open file " + str (file.getFileName()));
        default: fail (exitCode::badFile, str (file.getFileName()) + " is not a valid patch file.");
    }
    say ("Loaded patch " + describe (patch));

    // Loading fills the page's empty boxes, and each filled box writes its
    // text back into the dump, as typing would.
    patch.writeBankByte (bankText (patch.bank));
    patch.writeSlotByte (slotTextValue (slotText (patch.slot)) > 63 ? 0 : patch.slot);
    if (patch.name.isNotEmpty())
        patch.writeNameBytes (patch.name);

    if (bank) patch.writeBankByte (*bank);
    if (slot) patch.writeSlotByte (slotTextValue (*slot));
    if (send.name) patch.writeNameBytes (juce::String (*send.name));

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);

    const auto body = patch.getSendBody();
    output->sendMessageNow (juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize()));
    say ("Sent to " + (bank ? *bank : bankText (patch.bank)) + (slot ? *slot : slotText (patch.slot)) + ":"
         + (send.name ? juce::String (*send.name) : patch.name));
    return exitCode::done;
}

int patchDumpAll (const Options& options, const PatchDumpAllOptions& dumpAll)
{
    const auto& path = dumpAll.directory;
    const auto directory = resolve (path);
    if (directory.existsAsFile())
        fail (exitCode::badFile, path + " is a file, not a folder.");
    if (! directory.isDirectory() && ! directory.createDirectory())
        fail (exitCode::badFile, "Cannot create the folder " + path + ".");

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);

    say ("Waiting for response...");
    output->sendMessageNow (makeAllPatchesRequest());

    int written = 0, failedWrites = 0;
    std::map<juce::String, int> timesWritten;
    juce::StringArray order;

    // Ends once no dump has come for the quiet time; as in the window, what is
    // not a valid dump is passed over.
    for (;;)
    {
        const auto message = collector.next ((int) (dumpAll.quietSeconds * 1000.0));
        if (! message.has_value())
            break;

        patchData patch;
        if (patch.parseDump (*message) != patchLoaded)
            continue;

        const auto fileName = patch.getFileName();
        std::cout << bankText (patch.bank) << slotText (patch.slot) << " " << patch.name << '\n' << std::flush;
        if (! patch.writeToFile (directory.getChildFile (fileName)))
        {
            say ("Error: Could not write file " + fileName);
            ++failedWrites;
            continue;
        }

        ++written;
        if (timesWritten[fileName]++ == 0)
            order.add (fileName);
    }

    say ("Wrote " + juce::String (order.size()) + " patch files into " + directory.getFullPathName() + ".");
    for (const auto& name : order)
        if (timesWritten[name] > 1)
            say ("Written " + juce::String (timesWritten[name]) + " times under the same name, the last one kept: " + name);

    if (interrupt::requested())
        return exitCode::interrupted;
    if (failedWrites > 0)
        return exitCode::badFile;
    return written > 0 ? exitCode::done : exitCode::noAnswer;
}

int patchRestore (const Options& options, const PatchRestoreOptions& restoreArgs)
{
    const auto& path = restoreArgs.directory;
    const auto folder = resolve (path);
    if (! folder.isDirectory())
        fail (exitCode::badFile, path + (folder.existsAsFile() ? " is a file, not a folder." : " does not exist."));

    // The folder is checked before anything looks for the Kelto.
    auto plan = PatchRestore::scan (folder);
    if (const auto refused = PatchRestore::refusal (plan); refused.isNotEmpty())
        fail (exitCode::badFile, str (refused.trimEnd()));

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);
    const auto connected = [&device] { return device.findPorts().input.isNotEmpty(); };

    say ("Restoring " + juce::String ((int) plan.patches.size()) + " patches from " + folder.getFileName() + "...");

    PatchRestore::Options restoreOptions;
    restoreOptions.verify = ! restoreArgs.noVerify;
    PatchRestore restore (std::move (plan), restoreOptions);
    ProgressLine line ((uint32_t) restore.getTotal(), ProgressLine::stdoutIsTerminal(), "patches");
    bool finished = false;

    restore.send = [&] (const juce::MidiMessage& message)
    {
        if (! connected())
            return false;
        output->sendMessageNow (message);
        return true;
    };
    restore.deviceConnected = connected;
    restore.onPatchStarting = [&] (int index) { line.update ((uint32_t) index); };
    restore.onFinished = [&] { finished = true; };

    // The restore runs on this thread's message loop, as in the window; what
    // the Kelto sends is handed to it between two turns of the loop.
    restore.start();
    auto* messageManager = juce::MessageManager::getInstance();
    while (! finished)
    {
        messageManager->runDispatchLoopUntil (5);
        while (! finished)
        {
            const auto message = collector.take();
            if (! message.has_value())
                break;
            restore.handleSysex (*message);
        }
        if (interrupt::requested())
            restore.cancel();
    }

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
