/*
 * Adds three commands to keltoutil's command line and carries them out: telling what state the
 * Kelto is in, describing an Intel HEX file, and sending such a file to the main board or a voice
 * card. A setup function binds options to a shared struct and registers a callback that stores the
 * exit code in the caller's result. info and update both load through readFirmware. update then
 * chooses by the image's kind: USB HID blocks to the bootloader, or a one-way MIDI stream. Both
 * paths wait, connect, transfer, close the progress line and write the journal before the ending
 * becomes an exit code.
 */
#include "cli/FirmwareCommands.h"

#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "firmware/BootloaderLink.h"
#include "firmware/FirmwareImage.h"
#include "firmware/HexFile.h"
#include "firmware/UpdaterTexts.h"
#include "firmware/VoiceCardStream.h"
#include "link/Jobs.h"
#include "journal/Journal.h"
#include "link/KeltoIdentity.h"
#include "cli/Seconds.h"
#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>

namespace commands
{
// The callback runs while the command line is parsed, after this function has returned. options
// and result are captured by reference, so both must live until parsing is over.
void setupStatus (CLI::App& app, const Options& options, int& result)
{
    // CLI11 writes the parsed values into this struct later, through the references given to
    // add_flag. The copy of the shared pointer in the callback keeps the struct alive until then;
    // a local struct would be gone.
    auto opt = std::make_shared<StatusOptions>();
    auto* sub = app.add_subcommand ("status", "Say whether the Kelto is connected, in update mode or absent, and name its ports");
    sub->add_flag ("--json", opt->json, "Print one JSON object; its \"state\" is connected, update-mode or absent");
    sub->callback ([&options, &result, opt] { result = status (options, *opt); });
}

// Takes no Options, unlike the other two setups: info works on a file alone and opens no device.
void setupInfo (CLI::App& app, int& result)
{
    auto opt = std::make_shared<InfoOptions>();
    auto* sub = app.add_subcommand ("info", "Read a firmware HEX file and show what it holds");
    sub->add_option ("FILE", opt->file, "Intel HEX file")->required();
    sub->add_flag ("--json", opt->json, "Print one JSON object");
    sub->callback ([&result, opt] { result = info (*opt); });
}

// FILE is required, so a missing name ends as a parsing error and update never runs with an empty
// path from the command line.
void setupUpdate (CLI::App& app, const Options& options, int& result)
{
    auto opt = std::make_shared<UpdateOptions>();
    auto* sub = app.add_subcommand ("update", "Send main-board or voice-card firmware to the Kelto, as the file's tag says");
    sub->add_option ("FILE", opt->file, "Intel HEX file")->required();
    // The range check runs during parsing, so a wait outside 0 to kLongestWaitSeconds is refused
    // before the file is opened.
    sub->add_option ("--wait", opt->waitSeconds, "Wait this long for the Kelto to be in the state the update needs (default 0)")
        ->check (secondsFromTo (0.0, kLongestWaitSeconds));
    sub->callback ([&options, &result, opt] { result = update (options, *opt); });
}

//==============================================================================
namespace
{
// Reads a HEX file as "Open File" does; fails with badFile unless it loaded.
struct LoadedFile
{
    // Held by pointer so that a LoadedFile can be moved out of readFirmware while the image itself
    // stays at one address. Nobody tests it for null: it is made with the struct.
    std::unique_ptr<FirmwareImage> image = std::make_unique<FirmwareImage>();
    // Stands for "nothing loaded" until the reader's result replaces it, so a LoadedFile that was
    // never filled does not pass for a good one.
    HexReadResult result = HexReadResult::noData;
    juce::String report; // what Open File says of it, and why when it is not a HEX file
};

// Why a file the reader refused line by line is not Intel HEX, when it can be
// said: a patch file, or the first line that is not a record.
juce::String whyNotHex (const juce::MemoryBlock& bytes, const juce::String& name)
{
    // The bytes are looked at raw here and as text further down; the size test has to come before
    // d[0], since an empty block has no first byte.
    const auto* d = static_cast<const juce::uint8*> (bytes.getData());
    if (bytes.getSize() > 0 && d[0] == 0xF0)
        return name + " holds System Exclusive (it begins F0): it is a patch file, not an Intel HEX firmware file. "
                      "To send a patch: keltoutil patch send FILE";
    // Splitting text that ends in a line break leaves one empty string at the end, which is why
    // the loop excuses an empty last line.
    const auto lines = juce::StringArray::fromLines (bytes.toString());
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto line = lines[i].trimEnd();
        if (line.isEmpty() && i + 1 < lines.size())
            return "Line " + juce::String (i + 1) + " is empty: every line of an Intel HEX file is a record beginning with ':'.";
        if (line.isNotEmpty() && ! line.startsWithChar (':'))
            return "Line " + juce::String (i + 1) + " does not begin with ':' as every Intel HEX record does.";
    }
    // Reached when the lines all begin with ':' apart from an empty last one. The caller asks only
    // after a badLine result, so what remains to blame is a record's length.
    return "A record is shorter than its byte count says.";
}

// Throws only when the file cannot be read at all. A file that was read but does not hold usable
// firmware comes back normally, with the result and report saying so, and the caller must test
// both the result and canSend.
LoadedFile readFirmware (const std::string& path, bool quiet)
{
    // The path as the system gave it (not necessarily UTF-8).
    LoadedFile loaded;
    // Fills the image in place and also hands back the raw bytes, which whyNotHex needs afterwards
    // to explain a refused line.
    const auto read = HexFile::read (path, *loaded.image);
    if (! read.wasRead())
        fail (exitCode::badFile, str ("Cannot open " + kelto::printablePath (path) + ": it " + read.whyNotRead + "."));
    loaded.result = read.result;

    // A backslash separates folders only where namesFolder accepts it as one; elsewhere it is an
    // ordinary character of a file name. Without that, "fw/a\b.hex" would be shown as "b.hex" on a
    // system where the file is really called "a\b.hex".
    const auto slash = path.find_last_of (kelto::files::namesFolder ("\\") ? "/\\" : "/");
    const auto name = kelto::printablePath (slash == std::string::npos ? path : path.substr (slash + 1));
    // The report comes in pieces and is joined in their order; info later uses the same joined
    // text as its JSON resultText.
    for (const auto& piece : updaterText::loadReport (loaded.result, *loaded.image, name))
        loaded.report << piece;
    // The general report ends in blank lines. They are trimmed so that the specific reason follows
    // directly, and put back after it.
    if (loaded.result == HexReadResult::badLine)
        loaded.report = loaded.report.trimEnd() + "\n" + whyNotHex (read.bytes, name) + "\n\n";

    // Quiet is for JSON output, where stdout has to hold one object and nothing else. The report
    // is still built, since it goes into that object.
    if (! quiet)
        say (updaterText::loadingFile (name) + loaded.report);
    return loaded;
}

// These words are the values of "kind" in info's JSON, so scripts depend on their spelling. They
// differ from the "main board" and "voice card" of the plain text.
const char* kindName (FirmwareKind kind)
{
    // FirmwareKind::none leaves the switch and shares the return below with a value outside the
    // enum. With no default label, a compiler can warn when a new kind is added.
    switch (kind)
    {
        case FirmwareKind::mainBoard: return "mainBoard";
        case FirmwareKind::voiceCard: return "voiceCard";
        case FirmwareKind::none: break;
    }
    return "none";
}
} // namespace

//==============================================================================
int status (const Options& options, const StatusOptions& statusOptions)
{
    // The mode says which state an emulated Kelto starts in; the update of a main board asks for
    // updateMode instead.
    Kelto device (options, kelto::emu::Mode::running);

    // The window's rule, the link's: MIDI ports first; the bootloader is
    // looked for only without them.
    // Only listed: status opens no port.
    auto& link = device.link();
    // The survey has to come before the two getters, which report what it found.
    link.survey();
    const auto& keltos = link.getInstruments();
    // Null when no single Kelto can be meant: the --device name matches none, or several are
    // connected and none was named. The code below has to cope with both.
    const auto* chosen = link.getInstrument();
    const bool named = ! options.device.empty();
    // With --device the named Kelto itself must be there. Without it one or more will do: two
    // connected Keltos and no name give true here while chosen is still null, and the text then
    // says there are several.
    const bool midiConnected = named ? chosen != nullptr : ! keltos.empty();
    // The && keeps the bootloader from being looked for when MIDI ports were found, so the two
    // states exclude each other.
    const bool bootloader = ! midiConnected && device.bootloaderPresent();
    const juce::String text = midiConnected ? (chosen == nullptr ? kelto::KeltoLink::severalText ((int) keltos.size()) : juce::String (statusText::connected))
                              : bootloader  ? statusText::bootloaderConnected
                                            : statusText::noDevice;
    // Absent because the system's MIDI cannot be used: said, as the reason.
    const auto midiProblem = midiConnected || bootloader || device.emulatedKelto() != nullptr ? juce::String() : kelto::midiSystemProblem();
    // Both helpers accept null and give an empty text for it, so the output code need not ask
    // again whether a Kelto was chosen.
    const auto inputOf = [] (const kelto::Instrument* k) { return k != nullptr ? k->input.name : juce::String(); };
    const auto outputOf = [] (const kelto::Instrument* k) { return k != nullptr && k->hasOutput ? k->output.name : juce::String(); };

    if (statusOptions.json)
    {
        auto* object = new juce::DynamicObject();
        // What a script tests; "status" is the window's display text.
        object->setProperty ("state", midiConnected ? "connected" : bootloader ? "update-mode" : "absent");
        object->setProperty ("status", text);
        object->setProperty ("midiConnected", midiConnected);
        object->setProperty ("bootloaderPresent", bootloader);
        // The Kelto in use: chosen with --device, or the only one.
        object->setProperty ("midiInput", orNull (chosen != nullptr, inputOf (chosen)));
        // A Kelto can be chosen and still have no output port. The empty name becomes null in the
        // JSON, so a script can tell it from a real name.
        object->setProperty ("midiOutput", orNull (outputOf (chosen).isNotEmpty(), outputOf (chosen)));
        juce::Array<juce::var> all;
        for (size_t i = 0; i < keltos.size(); ++i)
        {
            auto* k = new juce::DynamicObject();
            // Counted from one, as the plain list does, because the number is meant to be given
            // back to --device.
            k->setProperty ("number", (int) i + 1);
            k->setProperty ("name", keltos[i].name);
            k->setProperty ("midiInput", keltos[i].input.name);
            k->setProperty ("midiOutput", orNull (keltos[i].hasOutput, keltos[i].output.name));
            k->setProperty ("where", orNull (keltos[i].input.where.isNotEmpty(), keltos[i].input.where));
            // Compares addresses, not names, so two Keltos with the same name are still told
            // apart. This relies on chosen pointing into this very list.
            k->setProperty ("chosen", &keltos[i] == chosen);
            // The var takes a counted reference to the new object, so the array owns it from here
            // on.
            all.add (juce::var (k));
        }
        object->setProperty ("midiProblem", orNull (midiProblem.isNotEmpty(), midiProblem));
        // Both ids are padded to four lower-case hex digits, so an id of 0x1A is written "001a".
        // The plain text output further down uses the same form.
        object->setProperty ("bootloader", orNull (bootloader, juce::String::toHexString (kBootloaderVendorId).paddedLeft ('0', 4) + ":"
                                                                + juce::String::toHexString (kBootloaderProductId).paddedLeft ('0', 4)));
        // Every Kelto connected, with the number and name --device takes.
        object->setProperty ("keltos", all);
        printJson (object);
    }
    else
    {
        std::cout << text << '\n';
        // The order of these branches matters. Several Keltos with none named also count as
        // connected, and would otherwise reach the next branch, which prints one Kelto's ports
        // while chosen is null.
        if (keltos.size() > 1 && ! named)
        {
            // Each with its number and name, for --device.
            for (size_t i = 0; i < keltos.size(); ++i)
                std::cout << (i + 1) << ": " << keltos[i].describe() << "  input " << keltos[i].input.name << ", output "
                          << (keltos[i].hasOutput ? keltos[i].output.name : juce::String ("(none)")) << '\n';
            std::cout << "Choose one with --device NAME or --device N.\n";
        }
        else if (midiConnected)
        {
            std::cout << "MIDI input:  " << inputOf (chosen) << '\n';
            std::cout << "MIDI output: " << (outputOf (chosen).isNotEmpty() ? outputOf (chosen) : juce::String ("(none)")) << '\n';
        }
        else if (named && ! keltos.empty())
        {
            // The wanted name is repeated beside the names that are there, so a mistyped --device
            // shows at once. This comes before the bootloader branch, so with both true the names
            // are what is printed.
            std::cout << "No Kelto \"" << options.device << "\" is connected; connected: " << link.namesOfAll() << '\n';
        }
        else if (bootloader)
        {
            std::cout << "USB HID:     bootloader " << juce::String::toHexString (kBootloaderVendorId).paddedLeft ('0', 4)
                      << ":" << juce::String::toHexString (kBootloaderProductId).paddedLeft ('0', 4) << '\n';
        }
        if (midiProblem.isNotEmpty())
            std::cout << midiProblem << '\n';
    }

    // Update mode counts as success: a script that only wants to know whether a Kelto is there can
    // test for 0, and one that cares which state it is in reads "state".
    return midiConnected || bootloader ? exitCode::done : exitCode::noKelto;
}

//==============================================================================
int info (const InfoOptions& infoOptions)
{
    // Gives 0 only for a file that update would accept as well, since both apply the same two
    // tests to it.
    const auto& path = infoOptions.file;
    const bool json = infoOptions.json;
    // Declared outside the try block because the image is used long after it; it stays empty if
    // the read throws.
    std::optional<LoadedFile> read;
    try
    {
        // The json flag doubles as readFirmware's quiet, which keeps the load report off stdout.
        read.emplace (readFirmware (path, json));
    }
    catch (const CommandFailure& failure)
    {
        // A script that asked for JSON gets it for a file that cannot be read too.
        if (json)
        {
            // Carries the same keys as the object for a file that was read, so a script can look
            // up any of them without first asking which case it has. A key added to one object
            // belongs in the other too.
            auto* object = new juce::DynamicObject();
            object->setProperty ("file", kelto::printablePath (path));
            object->setProperty ("result", juce::var());
            object->setProperty ("resultText", juce::String (failure.what()));
            object->setProperty ("kind", "none");
            // An empty var is written as null in JSON.
            for (const auto* key : { "tag", "major", "minor", "checksum", "imageSize", "blockSize", "header", "dataEnd", "contiguous",
                                     "notContiguous" })
                object->setProperty (key, juce::var());
            printJson (object);
        }
        // Passed on after the JSON is printed, so the exit code and the message on stderr are the
        // same with and without --json.
        throw;
    }
    auto& loaded = *read;
    const auto& image = *loaded.image;
    // A voice-card file that cannot be delivered is refused as at load in the window.
    const bool ok = loaded.result == HexReadResult::loaded && updaterText::canSend (image);
    // Tested apart from ok: a file can have a readable header and still not be sendable. Its JSON
    // then shows tag, version and sizes, but kind "none" and a null checksum.
    const bool header = image.hasHeader();

    if (json)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("file", kelto::printablePath (path));
        object->setProperty ("result", (int) loaded.result);
        object->setProperty ("resultText", loaded.report.trim());
        object->setProperty ("kind", ok ? kindName (image.getKind()) : "none");
        object->setProperty ("tag", orNull (header, image.getTag()));
        object->setProperty ("major", orNull (header, (int) image.getVersionMajor()));
        object->setProperty ("minor", orNull (header, (int) image.getVersionMinor()));
        object->setProperty ("checksum", orNull (ok, "0x" + image.getChecksumText()));
        object->setProperty ("imageSize", orNull (header, (juce::int64) image.getImageSize()));
        object->setProperty ("blockSize", orNull (header, (int) image.getBlockSize()));
        object->setProperty ("header", orNull (header, image.header));
        object->setProperty ("dataEnd", (juce::int64) image.dataEnd);
        object->setProperty ("contiguous", image.isContiguous());
        object->setProperty ("notContiguous", orNull (! image.isContiguous(), updaterText::notContiguous (image)));
        printJson (object);
    }
    else if (ok)
    {
        // Upper case is applied to the digits before "0x" is put in front, so 0xabc prints as
        // "0xABC" and not "0XABC".
        const auto hex = [] (uint32_t v) { return "0x" + juce::String::toHexString ((juce::int64) v).toUpperCase(); };
        // Printed for a usable file only. For any other, readFirmware has already said what is
        // wrong, and there is nothing to add but the exit code.
        std::cout << "kind:       " << (image.getKind() == FirmwareKind::voiceCard ? "voice card" : "main board") << '\n'
                  << "tag:        " << image.getTag() << '\n'
                  << "version:    " << (int) image.getVersionMajor() << "." << (int) image.getVersionMinor() << '\n'
                  << "checksum:   0x" << image.getChecksumText() << '\n'
                  << "image size: " << (juce::int64) image.getImageSize() << " bytes\n"
                  << "block size: " << (int) image.getBlockSize() << " bytes\n"
                  << "header at:  " << hex ((uint32_t) image.header) << '\n'
                  << "data end:   " << hex (image.dataEnd) << '\n';
    }

    return ok ? exitCode::done : exitCode::badFile;
}

//==============================================================================
namespace
{
// Connects the link's block transfer to the terminal and to Ctrl-C. The number of blocks arrives
// with the first callback, so the progress line is made there rather than in a constructor.
class TransferProgress : public BootloaderLink::TransferObserver
{
public:
    void blocksDone (uint32_t done, uint32_t count) override
    {
        // Made once, on the first report. A transfer that fails before any report leaves the
        // pointer null, and the caller has to test it.
        if (line == nullptr)
            line = std::make_unique<ProgressLine> (count, ProgressLine::stdoutIsTerminal());
        line->update (done);
    }

    // Asked by the link during the transfer; nothing is stopped from the signal side directly.
    bool shouldStop() override { return interrupt::requested(); }

    std::unique_ptr<ProgressLine> line;
};

// How long after the bootloader was first seen it is given to become usable.
constexpr double kBootloaderSettleMs = 2000.0;

// Writes main-board firmware through the bootloader. The image must already have passed update's
// checks, because nothing here looks at its kind or contents again.
int updateMainBoard (const Options& options, const FirmwareImage& image, const juce::String& fileName, double waitSeconds)
{
    Kelto device (options, kelto::emu::Mode::updateMode);

    // The emulated Kelto stands in for one whose flash takes this file: its
    // bootloader's blocks are the size the file's header gives.
    if (auto* e = device.emulatedKelto())
        e->getBootloader().setBlockSize (image.getBlockSize());

    // The condition is presence on USB alone. Whether the bootloader can be opened and answers is
    // found out by connect below.
    if (! waitFor (waitSeconds, [&] { return device.bootloaderPresent(); }))
    {
        // Says how to get the Kelto into update mode, since a Kelto that is running normally ends
        // up here as well.
        say (updaterText::connectAndEnterUpdateMode + updaterText::holdB);
        return exitCode::noKelto;
    }

    // Works on the device's HID access, so device has to outlive it. Being declared later, link is
    // destroyed first.
    BootloaderLink link (device.hid());
    auto connected = link.connect();

    // With --wait the bootloader may have only just appeared. The kernel makes
    // its device node as the device is added, readable by root alone, and udev
    // gives the user access to it a moment later, once its rule has run; a
    // bootloader just out of reset may also miss its first hello. So for a while
    // after it was first seen, a refused open or a missing answer is tried again
    // before it counts.
    if (waitSeconds > 0)
    {
        // The deadline is fixed once, after the first attempt, and is not pushed back by further
        // ones. With 2000 ms and a pause of 100 ms there can be about twenty more attempts, fewer
        // when connecting itself takes time.
        const double settledMs = juce::Time::getMillisecondCounterHiRes() + kBootloaderSettleMs;
        // Reads the failure afresh on every call, as each attempt can fail for another reason. Any
        // reason but these three ends the retries at once, and so does a bootloader that has gone
        // from USB.
        auto worthAnotherTry = [&]
        {
            const auto reason = link.getFailure().reason;
            return (reason == BootloaderLink::FailureReason::permissionDenied || reason == BootloaderLink::FailureReason::cannotOpen
                    || reason == BootloaderLink::FailureReason::noAnswer)
                   && juce::Time::getMillisecondCounterHiRes() < settledMs && device.bootloaderPresent();
        };
        while (connected != LinkStatus::ok && worthAnotherTry())
        {
            // True means that Ctrl-C or a signal came during the pause. Nothing has been written
            // to the Kelto yet, so the command can simply end.
            if (sleepUnlessInterrupted (100))
                fail (exitCode::interrupted, "Interrupted while waiting for the Kelto.");
            connected = link.connect();
        }
    }

    if (connected != LinkStatus::ok)
    {
        say (updaterText::failedToConnect.trimEnd() + " (" + link.getFailureDescription() + ")");
        // The advice about access rights is added for this one reason; for other failures it would
        // send the user the wrong way.
        if (link.getFailure().reason == BootloaderLink::FailureReason::permissionDenied)
            say (updaterText::noPermission.trimEnd());
        // Absence is tested before the reason for the failure. A Kelto unplugged while connecting
        // may also look like a missing answer, and exit code 3 describes it better than 5.
        if (connected == LinkStatus::noDevice || ! device.bootloaderPresent())
            return exitCode::noKelto;
        return link.getFailure().reason == BootloaderLink::FailureReason::noAnswer ? exitCode::noAnswer : exitCode::transferFailed;
    }

    // Kept in a named variable to the end of the function; an unnamed result would be destroyed at
    // the end of this statement, before the transfer begins.
    const auto awake = keepAwake ("the firmware update");
    say (updaterText::updating);
    TransferProgress progress;
    const auto result = link.writeImage (image, &progress);
    // Null when not a single block was reported. The line is closed before anything else is
    // printed, so later text does not run into it.
    if (progress.line != nullptr)
        progress.line->finish();
    // Written for success and failure alike, and before the returns below, so that no ending goes
    // unrecorded.
    kelto::Journal::get().record (kelto::journalText::mainBoardFlash, updaterText::imageLine (image, fileName), result == LinkStatus::ok ? kelto::journalText::complete : kelto::journalText::failed (link.getFailureDescription()));

    // A Kelto that vanished is not one that refused: what failed says which.
    const auto reason = link.getFailure().reason;
    // On success the bootloader is not looked for, since || stops at the first true. After a
    // failure its absence is what separates a lost Kelto from one that refused.
    const auto ending = updaterText::mainBoardEnding (result, reason, result == LinkStatus::ok || device.bootloaderPresent());
    say (updaterText::mainBoardOutcome (ending, link, updaterText::retryFromTheCommandLine));
    switch (ending)
    {
        case updaterText::MainBoardEnding::complete: return exitCode::done;
        case updaterText::MainBoardEnding::stopped: return exitCode::interrupted;
        case updaterText::MainBoardEnding::disconnected: return exitCode::noKelto;
        case updaterText::MainBoardEnding::failed: break;
    }
    // Only a plain failure gets here. A bootloader that fell silent gives 5, every other reason 4.
    return reason == BootloaderLink::FailureReason::noAnswer ? exitCode::noAnswer : exitCode::transferFailed;
}

// How a voice-card update ended, for the journal.
juce::String voiceCardResult (const VoiceCardStream& stream, uint32_t count)
{
    switch (stream.getEnding())
    {
        case VoiceCardStream::Ending::completed: return kelto::journalText::complete;
        case VoiceCardStream::Ending::stopped:
            // The count of sent blocks is kept in the journal because a stopped stream leaves the
            // voice card partly written.
            return "interrupted after block " + juce::String (stream.getBlocksSent()) + " of " + juce::String (count);
        case VoiceCardStream::Ending::disconnected:
        case VoiceCardStream::Ending::sendFailed: break;
    }
    // A lost connection and a refused send share this line; voiceCardFailed tells them apart by
    // the ending it is given.
    return kelto::journalText::failed (updaterText::voiceCardFailed (stream.getEnding(), stream.getBlocksSent(), count));
}

// The stream's way to report, to pause and to ask whether to go on. Unlike TransferProgress it can
// build its line at once, because the block count is worked out before the stream starts.
class StreamProgress : public VoiceCardStream::Host
{
public:
    explicit StreamProgress (uint32_t count) : line (count, ProgressLine::stdoutIsTerminal()) {}

    // Called as a block begins, so the line shows the blocks before it. With 10 blocks the last
    // call shows 9, and the caller adds the final step to 10 after a finished run.
    void blockStarting (uint32_t index, uint32_t) override { line.update (index); }
    // An interrupt cuts the pause short. The answer is dropped here because the stream learns of
    // it through shouldStop.
    void waitMs (int ms) override { sleepUnlessInterrupted (ms); }
    bool shouldStop() override { return interrupt::requested(); }

    ProgressLine line;
};

// Streams voice-card firmware to a running Kelto over MIDI. Nothing comes back from the card, so
// "complete" means that everything was sent, not that the card confirmed it.
int updateVoiceCard (const Options& options, const FirmwareImage& image, const juce::String& fileName, double waitSeconds)
{
    Kelto device (options, kelto::emu::Mode::running);

    // One-way: the stream needs the Kelto's output, not its input.
    if (! waitFor (waitSeconds, [&] { return connectedNow (device, Use::sendsOnly); }))
    {
        // Time ran out, and the cause decides the exit code. A Kelto that is listed with an output
        // means that output could not be used, which is 4.
        const auto* kelto = device.link().getInstrument();
        if (kelto != nullptr && kelto->hasOutput)
        {
            say (updaterText::midiOutputError.trim());
            say (outputRefusedText (kelto->output.name));
            return exitCode::transferFailed;
        }
        // No Kelto, or one without an output, is 3. Several Keltos with none chosen match neither
        // test and go on to connectOrFail, which picks the one to use or ends the command.
        if (kelto != nullptr || device.link().getInstruments().size() <= 1)
        {
            say (updaterText::midiOutputError.trim());
            say (kStartKelto);
            return exitCode::noKelto;
        }
    }
    auto& link = connectOrFail (device, Use::sendsOnly);

    const auto awake = keepAwake ("the firmware update");
    say (updaterText::updating);
    const auto count = VoiceCardStream::blockCount (image);
    kelto::VoiceCardJob job (image);
    // start returns a reason when it will not take the job and an empty text when it did; the job
    // must not be run in the first case.
    if (const auto refused = link.start (job); refused.isNotEmpty())
        fail (exitCode::noKelto, str (refused));
    StreamProgress progress (count);
    const bool finished = job.run (progress);
    // Called whether or not the stream ran to its end, and before the ending is read from the job.
    job.finish();
    const auto& stream = job.getStream();
    // A stopped or failed stream leaves the line where it was, so the display does not claim
    // blocks that were not sent.
    if (finished)
        progress.line.update (count);
    progress.line.finish();
    kelto::Journal::get().record (kelto::journalText::voiceCardFlash, updaterText::imageLine (image, fileName), voiceCardResult (stream, count));

    switch (stream.getEnding())
    {
        case VoiceCardStream::Ending::completed:
            break;
        case VoiceCardStream::Ending::stopped:
            // Tells the user to start again because the card has part of the firmware and no end
            // message; a later run does not resume from this block.
            say ("Interrupted after block " + juce::String (stream.getBlocksSent()) + " of " + juce::String (count)
                 + ", between two messages. The voice card got no end message: run the update again.");
            return exitCode::interrupted;
        case VoiceCardStream::Ending::disconnected:
            say (updaterText::voiceCardFailed (stream.getEnding(), stream.getBlocksSent(), count));
            return exitCode::noKelto;
        case VoiceCardStream::Ending::sendFailed:
            say (updaterText::voiceCardFailed (stream.getEnding(), stream.getBlocksSent(), count));
            return exitCode::transferFailed;
    }

    say (updaterText::complete);
    return exitCode::done;
}
} // namespace

int update (const Options& options, const UpdateOptions& updateOptions)
{
    // The file is checked before anything waits for the Kelto.
    auto loaded = readFirmware (updateOptions.file, false);
    // Silent on purpose: readFirmware was called without quiet and has already printed why the
    // file is refused.
    if (loaded.result != HexReadResult::loaded || ! updaterText::canSend (*loaded.image))
        return exitCode::badFile;

    // getChildFile takes an absolute path as it is and puts a relative one under the working
    // folder. Only the last part is kept, for the journal.
    const auto fileName = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (updateOptions.file.c_str())).getFileName();
    // The image's own kind decides, so the user need not say which board a file is for. No kind
    // but voiceCard takes the stream; canSend above has already turned away what cannot be sent.
    if (loaded.image->getKind() == FirmwareKind::voiceCard)
        return updateVoiceCard (options, *loaded.image, fileName, updateOptions.waitSeconds);
    return updateMainBoard (options, *loaded.image, fileName, updateOptions.waitSeconds);
}
} // namespace commands
