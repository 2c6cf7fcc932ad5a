/*
 * Carries out the status, firmware and patch commands against a real or an emulated Kelto and
 * returns an exit code for each. Arguments and input files are checked first; then a Kelto object
 * gives access to the MIDI ports and the USB bus. Firmware goes out through BootloaderLink or
 * VoiceCardStream, depending on the kind of image. Patch commands that expect answers register a
 * SysexCollector before they send, and then take messages from its queue, which the MIDI thread
 * fills. Ctrl-C is noticed by polling interrupt::requested, so the waits are short or are told
 * when to stop.
 */
#include "cli/Commands.h"

#include "cli/ExitCodes.h"
#include "cli/Terminal.h"
#include "emulator/EmulatedKelto.h"
#include "firmware/BootloaderLink.h"
#include "firmware/FirmwareImage.h"
#include "firmware/UpdaterTexts.h"
#include "firmware/VoiceCardStream.h"
#include "patch/PatchRestore.h"
#include "patch/patchData.h"
#include "platform/DeviceIdentity.h"
#include "platform/RealPlatform.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

namespace commands
{
namespace
{
// Console texts end in their own line breaks; on a terminal a trailing blank
// line only wastes space.
void say (const juce::String& text)
{
    std::cout << text.trimEnd() << '\n' << std::flush;
}

std::string str (const juce::String& text) { return text.toStdString(); }

//==============================================================================
// The Kelto as a command reaches it: the real MIDI ports and USB bus, or the
// emulated Kelto in this process, put in the state the command needs.
class Kelto
{
public:
    // Creates either the emulated Kelto or both real objects, never a mixture; midi() and hid()
    // decide by whether emulated is set. The mode matters only for the emulated one, since a real
    // Kelto is in whatever state the user has put it.
    Kelto (const Options& options, kelto::emu::Mode emulatedMode)
    {
        if (options.emulated)
        {
            emulated = std::make_unique<kelto::emu::EmulatedKelto>();
            emulated->setMode (emulatedMode);
        }
        else
        {
            realMidi = std::make_unique<kelto::RealMidiPorts>();
            realHid = std::make_unique<kelto::RealHidBus>();
        }
    }

    // Null when the command works with real hardware, so callers have to test it.
    kelto::emu::EmulatedKelto* emulatedKelto() { return emulated.get(); }
    // The emulated Kelto is both the MIDI ports and the USB bus; the cast gives the two branches
    // one type. The reference is valid only as long as this object lives.
    kelto::MidiPorts& midi() { return emulated ? static_cast<kelto::MidiPorts&> (*emulated) : *realMidi; }
    kelto::HidBus& hid() { return emulated ? static_cast<kelto::HidBus&> (*emulated) : *realHid; }

    // As the window's detection finds them: the first input whose name holds
    // the word, and of the outputs the last one that does.
    struct Ports
    {
        juce::String input, output;
    };

    // Asks for the port names afresh on each call, so it doubles as a test of whether the Kelto is
    // still there. If two inputs and two outputs match, it returns the first input and the second
    // output.
    Ports findPorts()
    {
        Ports ports;
        for (const auto& name : midi().getInputNames())
            if (name.contains (kKeltoPortWord))
            {
                ports.input = name;
                break;
            }

        // Outputs are looked at only when an input was found, so a filled output implies a filled
        // input.
        if (ports.input.isNotEmpty())
            for (const auto& name : midi().getOutputNames())
                if (name.contains (kKeltoPortWord))
                    ports.output = name;
        return ports;
    }

    // Needs a matching input too: an output on its own gives null, so a command does not send to a
    // Kelto that status would call absent.
    std::unique_ptr<kelto::MidiOutputPort> openOutput()
    {
        if (findPorts().input.isEmpty())
            return nullptr;

        const auto outputs = midi().getOutputNames();
        // Counting down finds the last match first, the same output that findPorts names. With
        // three outputs it tries 2, 1 and 0; with none the loop body never runs.
        for (int i = outputs.size(); --i >= 0;)
            if (outputs[i].contains (kKeltoPortWord))
                return midi().openOutput (i);
        return nullptr;
    }

    bool bootloaderPresent() { return hid().enumerate (kBootloaderVendorId, kBootloaderProductId); }

private:
    // The message manager that JUCE's MIDI classes post to; no display is involved.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    // Members are destroyed in reverse order, so the ports and the emulated Kelto go before the
    // JUCE initialiser above them. Moving that one below would take the message manager away while
    // they still exist.
    std::unique_ptr<kelto::RealMidiPorts> realMidi;
    std::unique_ptr<kelto::RealHidBus> realHid;
    std::unique_ptr<kelto::emu::EmulatedKelto> emulated;
};

// Polls until found() holds or the time is up; false then. Ctrl-C ends it.
template <typename Condition>
bool waitFor (double seconds, Condition found)
{
    const double end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    for (;;)
    {
        // The condition is tested before the clock, so a wait of 0 seconds still tries once. A
        // wait of 0.25 s tries at about 0, 100, 200 and 300 ms, and then gives up.
        if (found())
            return true;
        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;
        // A true result means that Ctrl-C cut the sleep short. It ends the command here, so a
        // false from waitFor always means that the time ran out.
        if (sleepUnlessInterrupted (100))
            fail (exitCode::interrupted, "Interrupted while waiting for the Kelto.");
    }
}

//==============================================================================
// System Exclusive from the Kelto's input, collected on the MIDI thread.
class SysexCollector : public juce::MidiInputCallback
{
public:
    SysexCollector (kelto::MidiPorts& p, const juce::String& inputName) : ports (p), name (inputName)
    {
        // The queue and its lock are built before this body runs, so a message may arrive as soon
        // as the callback is added. The ports must outlive the collector, which keeps only a
        // reference to them.
        ports.enableInput (name);
        ports.addInputCallback (name, this);
    }

    // Takes the callback off before the queue goes. The commands declare their collector after the
    // Kelto, so it is destroyed first and the ports still exist at this point.
    ~SysexCollector() override { ports.removeInputCallback (name, this); }

    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
    {
        const auto* raw = message.getRawData();
        // 0xF0 is the byte that starts a System Exclusive message; notes, clock and the like are
        // dropped. The size is tested first so that an empty message is not read.
        if (message.getRawDataSize() == 0 || raw[0] != 0xF0)
            return;

        {
            // The lock covers only the insertion and is released before the notification, so a
            // woken reader does not run straight into a lock that is still held.
            std::lock_guard<std::mutex> guard (lock);
            received.emplace_back (raw, (size_t) message.getRawDataSize());
        }
        arrived.notify_all();
    }

    // The next message, or nothing after ms. Ctrl-C ends the wait early.
    std::optional<juce::MemoryBlock> next (int ms)
    {
        // The end is fixed once on a steady clock, so neither the repeated short waits nor a
        // change of the system time shift it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
        std::unique_lock<std::mutex> guard (lock);
        // The queue is looked at before the clock and Ctrl-C, so a message that has arrived is
        // returned even when the time is up. Messages come out in the order of arrival.
        while (received.empty())
        {
            if (interrupt::requested() || std::chrono::steady_clock::now() >= end)
                return std::nullopt;
            // Ctrl-C does not notify this condition, so the wait is cut into slices of 20 ms to
            // notice it soon. The loop also takes care of wake-ups without a message.
            arrived.wait_for (guard, std::chrono::milliseconds (20));
        }
        auto block = std::move (received.front());
        received.pop_front();
        return block;
    }

    // What has come already, without waiting, even after Ctrl-C.
    std::optional<juce::MemoryBlock> take()
    {
        std::lock_guard<std::mutex> guard (lock);
        if (received.empty())
            return std::nullopt;
        auto block = std::move (received.front());
        received.pop_front();
        return block;
    }

private:
    kelto::MidiPorts& ports;
    juce::String name;
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<juce::MemoryBlock> received;
};

const juce::String kNoDevice { "No device detected." };
const juce::String kStartKelto { "Connect the Kelto and switch it on normally (not in update mode)." };

//==============================================================================
// Reads a HEX file as "Open File" does; fails with badFile unless it loaded.
struct LoadedFile
{
    std::unique_ptr<FirmwareImage> image = std::make_unique<FirmwareImage>();
    HexReadResult result = HexReadResult::noData;
};

// A path that cannot be opened ends the command here. A file that opens but does not parse comes
// back with its result, so callers must test it before they use the image.
LoadedFile readFirmware (const std::string& path, bool quiet)
{
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path)));
    juce::FileInputStream stream (file);
    // A folder is refused explicitly. The stream may have no error text for it, and the message
    // then falls back to "not a file".
    if (stream.failedToOpen() || file.isDirectory())
        fail (exitCode::badFile, "Cannot open " + path + ": " + str (stream.getStatus().getErrorMessage().isNotEmpty()
                                                                         ? stream.getStatus().getErrorMessage()
                                                                         : juce::String ("not a file")));

    LoadedFile loaded;
    loaded.result = loaded.image->readHex (stream);

    // The report would spoil the JSON on stdout, so info passes its json flag as quiet. update
    // always wants the report.
    if (! quiet)
    {
        juce::String report = updaterText::loadingFile (file.getFileName());
        for (const auto& piece : updaterText::loadReport (loaded.result, *loaded.image, file.getFileName()))
            report << piece;
        say (report);
    }
    return loaded;
}

// An empty juce::var is written as null in JSON, so a key stays in the object even when there is
// nothing to say. The value is evaluated before the call, whichever way present goes.
juce::var orNull (bool present, juce::var value) { return present ? value : juce::var(); }

const char* kindName (FirmwareKind kind)
{
    // There is no default label, so a compiler can warn when a new kind is missing here. The
    // return after the switch serves none and any value outside the enum.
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
std::string versionText (const std::string& programVersion)
{
    return "keltoutil " + programVersion + "\n" + juce::SystemStats::getJUCEVersion().toStdString() + "\nhidapi "
           + kelto::hidLibraryVersion();
}

int status (const Options& options, bool json)
{
    Kelto device (options, kelto::emu::Mode::running);

    // The window's rules: MIDI ports first; the bootloader is looked for only without them.
    const auto ports = device.findPorts();
    const bool midiConnected = ports.input.isNotEmpty();
    // The USB bus is asked only when no MIDI input was found, so the two flags are never both
    // true. The texts and the exit code below rely on that.
    const bool bootloader = ! midiConnected && device.bootloaderPresent();
    const juce::String text = midiConnected ? statusText::connected
                              : bootloader  ? statusText::bootloaderConnected
                                            : statusText::noDevice;

    if (json)
    {
        // The object has no owner until the juce::var in the print statement takes it, and it is
        // freed with that var.
        auto* object = new juce::DynamicObject();
        object->setProperty ("status", text);
        object->setProperty ("midiConnected", midiConnected);
        object->setProperty ("bootloaderPresent", bootloader);
        object->setProperty ("midiInput", orNull (midiConnected, ports.input));
        object->setProperty ("midiOutput", orNull (ports.output.isNotEmpty(), ports.output));
        // toHexString drops leading zeros, so both ids are padded to four digits: 0x5c would read
        // "005c".
        object->setProperty ("bootloader", orNull (bootloader, juce::String::toHexString (kBootloaderVendorId).paddedLeft ('0', 4) + ":"
                                                                + juce::String::toHexString (kBootloaderProductId).paddedLeft ('0', 4)));
        std::cout << juce::JSON::toString (juce::var (object), true) << '\n';
    }
    else
    {
        std::cout << text << '\n';
        if (midiConnected)
        {
            std::cout << "MIDI input:  " << ports.input << '\n';
            std::cout << "MIDI output: " << (ports.output.isNotEmpty() ? ports.output : juce::String ("(none)")) << '\n';
        }
        else if (bootloader)
        {
            std::cout << "USB HID:     bootloader " << juce::String::toHexString (kBootloaderVendorId).paddedLeft ('0', 4)
                      << ":" << juce::String::toHexString (kBootloaderProductId).paddedLeft ('0', 4) << '\n';
        }
    }

    // A Kelto in either state counts as found. A missing MIDI output shows in the text but does
    // not change the exit code.
    return midiConnected || bootloader ? exitCode::done : exitCode::noKelto;
}

//==============================================================================
int info (const std::string& path, bool json)
{
    auto loaded = readFirmware (path, json);
    const auto& image = *loaded.image;
    // Two separate conditions steer the output: ok means that the file was accepted, header only
    // that a header was found. A refused file can therefore still show its tag and version in the
    // JSON, but has no checksum and the kind "none".
    const bool ok = loaded.result == HexReadResult::loaded;
    const bool header = image.hasHeader();

    if (json)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("file", juce::String (path));
        // The result is written as the number of its enum value, so reordering HexReadResult would
        // change what scripts read.
        object->setProperty ("result", (int) loaded.result);
        object->setProperty ("kind", ok ? kindName (image.getKind()) : "none");
        object->setProperty ("tag", orNull (header, image.getTag()));
        object->setProperty ("major", orNull (header, (int) image.getVersionMajor()));
        object->setProperty ("minor", orNull (header, (int) image.getVersionMinor()));
        object->setProperty ("checksum", orNull (ok, (juce::int64) image.checksum));
        object->setProperty ("imageSize", orNull (header, (juce::int64) image.getImageSize()));
        object->setProperty ("blockSize", orNull (header, (int) image.getBlockSize()));
        object->setProperty ("header", orNull (header, image.header));
        object->setProperty ("dataEnd", (juce::int64) image.dataEnd);
        std::cout << juce::JSON::toString (juce::var (object), true) << '\n';
    }
    else if (ok)
    {
        // Widening to 64 bits keeps values from 0x80000000 up positive. Only the digits are put in
        // upper case: 0x1a2b reads "0x1A2B", with a small x. The int casts below keep a stream
        // from printing byte-sized numbers as characters.
        const auto hex = [] (uint32_t v) { return "0x" + juce::String::toHexString ((juce::int64) v).toUpperCase(); };
        std::cout << "kind:       " << (image.getKind() == FirmwareKind::voiceCard ? "voice card" : "main board") << '\n'
                  << "tag:        " << image.getTag() << '\n'
                  << "version:    " << (int) image.getVersionMajor() << "." << (int) image.getVersionMinor() << '\n'
                  << "checksum:   0x" << image.getChecksumText() << '\n'
                  << "image size: " << (juce::int64) image.getImageSize() << " bytes\n"
                  << "block size: " << (int) image.getBlockSize() << " bytes\n"
                  << "header at:  " << hex ((uint32_t) image.header) << '\n'
                  << "data end:   " << hex (image.dataEnd) << '\n';
    }

    // In text form a refused file prints nothing more, because readFirmware has already reported
    // the reason.
    return ok ? exitCode::done : exitCode::badFile;
}

//==============================================================================
namespace
{
// Passes the link's block counts on to a progress line and tells the link when Ctrl-C was pressed.
class TransferProgress : public BootloaderLink::TransferObserver
{
public:
    void blocksDone (uint32_t done, uint32_t count) override
    {
        // The number of blocks is known only from the first report, so the line is created then.
        // It stays null when the transfer ends before any block was done, and the caller has to
        // test for that.
        if (line == nullptr)
            line = std::make_unique<ProgressLine> (count, ProgressLine::stdoutIsTerminal());
        line->update (done);
    }

    bool shouldStop() override { return interrupt::requested(); }

    std::unique_ptr<ProgressLine> line;
};

// Waits for the bootloader on USB, connects, writes the image and turns the link's status into
// texts and an exit code. A main board takes its image in update mode, so the emulated Kelto is
// started in that mode.
int updateMainBoard (const Options& options, const FirmwareImage& image, double waitSeconds)
{
    Kelto device (options, kelto::emu::Mode::updateMode);

    // The emulated Kelto stands in for one whose flash takes this file: its
    // bootloader's blocks are the size the file's header gives.
    if (auto* e = device.emulatedKelto())
        e->getBootloader().setBlockSize (image.getBlockSize());

    if (! waitFor (waitSeconds, [&] { return device.bootloaderPresent(); }))
    {
        say (updaterText::connectAndEnterUpdateMode + updaterText::holdB);
        return exitCode::noKelto;
    }

    BootloaderLink link (device.hid());
    const auto connected = link.connect();
    // Seeing the bootloader on the bus does not mean that it can be opened; missing access rights,
    // for example, show up only here and get an extra hint.
    if (connected != LinkStatus::ok)
    {
        say (updaterText::failedToConnect.trimEnd() + " (" + link.getFailureDescription() + ")");
        if (link.getFailure().reason == BootloaderLink::FailureReason::permissionDenied)
            say (updaterText::noPermission.trimEnd());
        // A Kelto that vanished between the wait and the connection counts as not found; any other
        // failure counts as a failed transfer.
        return connected == LinkStatus::noDevice ? exitCode::noKelto : exitCode::transferFailed;
    }

    say (updaterText::updating);
    TransferProgress progress;
    const auto result = link.writeImage (image, &progress);
    // The line is closed before any of the result texts is printed, whether the transfer succeeded
    // or not.
    if (progress.line != nullptr)
        progress.line->finish();

    if (result == LinkStatus::ok)
    {
        say (updaterText::complete);
        return exitCode::done;
    }

    // A stop by Ctrl-C also comes back as a status other than ok. It has to be told apart before
    // the general failure text, since it has its own exit code.
    if (link.getFailure().reason == BootloaderLink::FailureReason::stopped)
    {
        say ("Interrupted: " + link.getFailureDescription() + ", between two reports.");
        say ("The Kelto is still in update mode with an unfinished image. Run the update again.");
        return exitCode::interrupted;
    }

    say (updaterText::transferFailed (link.getFailureDescription()) + updaterText::stillInUpdateMode);
    return exitCode::transferFailed;
}

// Serves as progress display, clock and stop signal for the stream. The number of blocks is known
// beforehand, so the line exists from the start, unlike in TransferProgress.
class StreamProgress : public VoiceCardStream::Host
{
public:
    explicit StreamProgress (uint32_t count) : line (count, ProgressLine::stdoutIsTerminal()) {}

    // The index of the block now starting equals the number already sent: with 10 blocks the last
    // call shows 9. The caller adds the final step to 10 itself.
    void blockStarting (uint32_t index, uint32_t) override { line.update (index); }
    // Ctrl-C cuts the pause short; the stream then learns of it through shouldStop.
    void waitMs (int ms) override { sleepUnlessInterrupted (ms); }
    bool shouldStop() override { return interrupt::requested(); }

    ProgressLine line;
};

// The voice card is updated over MIDI, so this needs a Kelto that runs normally, not one in update
// mode.
int updateVoiceCard (const Options& options, const FirmwareImage& image, double waitSeconds)
{
    Kelto device (options, kelto::emu::Mode::running);

    std::unique_ptr<kelto::MidiOutputPort> output;
    // The condition opens the port and keeps it in output as part of the test, so nothing has to
    // be looked up again once the wait succeeds. On a timeout output is still null.
    if (! waitFor (waitSeconds, [&] { return (output = device.openOutput()) != nullptr; }))
    {
        say (updaterText::midiOutputError.trim());
        say (kStartKelto);
        return exitCode::noKelto;
    }

    say (updaterText::updating);
    const auto count = VoiceCardStream::blockCount (image);
    // The stream works on the opened port and the caller's image, so both have to stay alive until
    // run() returns.
    VoiceCardStream stream (*output, image);
    StreamProgress progress (count);
    const bool finished = stream.run (progress);
    // Only a complete run moves the line to its end; after Ctrl-C it stays at the last block that
    // was started.
    if (finished)
        progress.line.update (count);
    progress.line.finish();

    if (! finished)
    {
        say ("Interrupted after block " + juce::String (stream.getBlocksSent()) + " of " + juce::String (count)
             + ", between two messages. The voice card got no end message: run the update again.");
        return exitCode::interrupted;
    }

    say (updaterText::complete);
    return exitCode::done;
}
} // namespace

int update (const Options& options, const std::string& file, double waitSeconds)
{
    // The file is checked before anything waits for the Kelto.
    auto loaded = readFirmware (file, false);
    // readFirmware has already printed what is wrong with the file, so only the exit code is left
    // to give.
    if (loaded.result != HexReadResult::loaded)
        return exitCode::badFile;

    // The image's own header decides the route; the user does not choose it. Whatever is not a
    // voice card image goes to the main board's bootloader.
    if (loaded.image->getKind() == FirmwareKind::voiceCard)
        return updateVoiceCard (options, *loaded.image, waitSeconds);
    return updateMainBoard (options, *loaded.image, waitSeconds);
}

//==============================================================================
namespace
{
// What the bank box takes: one letter A to F, either case.
juce::String checkBank (const std::string& text)
{
    const auto bank = juce::String (text).toUpperCase();
    // The length test also catches the empty text, which containsOnly would accept. "b" becomes
    // "B", while "AB" and "G" are refused.
    if (bank.length() != 1 || ! bank.containsOnly ("ABCDEF"))
        fail (exitCode::usage, "BANK must be one letter from A to F, not '" + text + "'.");
    return bank;
}

// What the slot box takes: one or two digits; unlike the box, a slot above 63
// is refused rather than turned into 00, which would send to another slot.
juce::String checkSlot (const std::string& text)
{
    const juce::String slot (text);
    // The tests run from left to right, so the value is read only from one or two digits. 63
    // passes and 64 does not.
    if (slot.isEmpty() || slot.length() > 2 || ! slot.containsOnly ("0123456789") || slotTextValue (slot) > 63)
        fail (exitCode::usage, "SLOT must be a number from 0 to 63, not '" + text + "'.");
    // Going through the number gives one spelling for the slot, so "7" and "07" lead to the same
    // request.
    return slotText ((int) slotTextValue (slot));
}

juce::String describe (const patchData& patch)
{
    return bankText (patch.bank) + slotText (patch.slot) + ":" + patch.name;
}

std::unique_ptr<kelto::MidiOutputPort> openOrFail (Kelto& device)
{
    // Looks once and does not wait, unlike the firmware updates, which give the user time to
    // connect the Kelto.
    auto output = device.openOutput();
    if (output == nullptr)
        fail (exitCode::noKelto, str (kNoDevice + " " + kStartKelto));
    return output;
}

juce::File resolve (const std::string& path)
{
    // An absolute path comes back unchanged; a relative one starts from the working directory.
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
}
} // namespace

int patchGet (const Options& options, const std::string& bankArg, const std::string& slotArg,
              const std::optional<std::string>& outputPath, double timeoutSeconds)
{
    // Both arguments are checked before the Kelto is opened, so a typing mistake sends nothing.
    const auto bank = checkBank (bankArg);
    const auto slot = checkSlot (slotArg);

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    // The collector has to listen before the request goes out, or a quick answer could be lost.
    SysexCollector collector (device.midi(), device.findPorts().input);

    say ("Waiting for response...");
    output->sendMessageNow (makePatchRequest (bank, slot));

    // As in the window, the first System Exclusive message that comes is the answer.
    const auto answer = collector.next ((int) (timeoutSeconds * 1000.0));
    // An empty answer has two causes, Ctrl-C or the timeout. The interrupt is asked about first so
    // that it does not pass for a silent Kelto.
    if (! answer.has_value())
    {
        if (interrupt::requested())
            fail (exitCode::interrupted, "Interrupted while waiting for the patch.");
        fail (exitCode::noAnswer, "No answer from the Kelto within " + str (juce::String (timeoutSeconds)) + " s.");
    }

    patchData patch;
    if (patch.parseDump (*answer) != patchLoaded)
        fail (exitCode::transferFailed, "Invalid data.");

    say ("Loaded patch " + describe (patch));

    // Without an output path the file goes into the working directory under the name the patch
    // itself gives.
    juce::File target = juce::File::getCurrentWorkingDirectory().getChildFile (patch.getFileName());
    if (outputPath.has_value())
    {
        const auto chosen = resolve (*outputPath);
        // An existing folder gets the patch's own file name inside it; any other path is taken as
        // the file itself, under the name given.
        target = chosen.isDirectory() ? chosen.getChildFile (patch.getFileName()) : chosen;
    }

    if (! patch.writeToFile (target))
        fail (exitCode::badFile, "Error: Could not write file " + str (target.getFullPathName()));

    say ("Wrote " + target.getFullPathName());
    return exitCode::done;
}

int patchSend (const Options& options, const std::string& path, const std::optional<std::string>& bankArg,
               const std::optional<std::string>& slotArg, const std::optional<std::string>& nameArg)
{
    // Options are checked before anything is read or sent.
    const auto bank = bankArg ? std::optional<juce::String> (checkBank (*bankArg)) : std::nullopt;
    const auto slot = slotArg ? std::optional<juce::String> (checkSlot (*slotArg)) : std::nullopt;
    // The limit is counted in characters before the file is loaded. The 16 in the message repeats
    // kNameLength and has to follow it.
    if (nameArg && juce::String (*nameArg).length() > patchData::kNameLength)
        fail (exitCode::usage, "NAME can have at most 16 characters.");

    const auto file = resolve (path);
    patchData patch;
    say ("Loading file " + file.getFileName());

    // The two failing cases have no break, because fail does not come back.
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
    // A slot above 63 in the file is replaced by 0, while 63 itself is kept.
    patch.writeSlotByte (slotTextValue (slotText (patch.slot)) > 63 ? 0 : patch.slot);
    if (patch.name.isNotEmpty())
        patch.writeNameBytes (patch.name);

    // The values from the command line must be written after the file's own ones above, which
    // would otherwise overwrite them. An option that was not given leaves the file's value in the
    // dump.
    if (bank) patch.writeBankByte (*bank);
    if (slot) patch.writeSlotByte (slotTextValue (*slot));
    if (nameArg) patch.writeNameBytes (juce::String (*nameArg));

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);

    // createSysExMessage adds the start byte F0 and the end byte F7 itself, so the body must not
    // contain them.
    const auto body = patch.getSendBody();
    output->sendMessageNow (juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize()));
    // Nothing waits for a reply, so done means that the message was sent, not that the Kelto has
    // stored the patch.
    say ("Sent to " + (bank ? *bank : bankText (patch.bank)) + (slot ? *slot : slotText (patch.slot)) + ":"
         + (nameArg ? juce::String (*nameArg) : patch.name));
    return exitCode::done;
}

int patchDumpAll (const Options& options, const std::string& path, double quietSeconds)
{
    const auto directory = resolve (path);
    // The folder is checked, and created if it is missing, before the request goes out, so the
    // Kelto does not send its patches to a place that cannot take them.
    if (directory.existsAsFile())
        fail (exitCode::badFile, path + " is a file, not a folder.");
    if (! directory.isDirectory() && ! directory.createDirectory())
        fail (exitCode::badFile, "Cannot create the folder " + path + ".");

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    // Registered before the request, since the dumps may start to arrive at once and queue up here
    // while files are being written.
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
        // The quiet time starts anew for each message, valid or not, so it does not limit the
        // whole dump: with 2 s of quiet and a dump every second the loop goes on as long as dumps
        // come.
        const auto message = collector.next ((int) (quietSeconds * 1000.0));
        if (! message.has_value())
            break;

        patchData patch;
        if (patch.parseDump (*message) != patchLoaded)
            continue;

        const auto fileName = patch.getFileName();
        std::cout << bankText (patch.bank) << slotText (patch.slot) << " " << patch.name << '\n' << std::flush;
        // One failed file does not end the dump: the rest is still written, and the failure shows
        // in the exit code.
        if (! patch.writeToFile (directory.getChildFile (fileName)))
        {
            say ("Error: Could not write file " + fileName);
            ++failedWrites;
            continue;
        }

        ++written;
        // The count is compared before it is raised, so a name is added on its first write only.
        // Dumps named X, Y, X give two names in order, three in written and a count of 2 for X.
        if (timesWritten[fileName]++ == 0)
            order.add (fileName);
    }

    say ("Wrote " + juce::String (order.size()) + " patch files into " + directory.getFullPathName() + ".");
    for (const auto& name : order)
        if (timesWritten[name] > 1)
            say ("Written " + juce::String (timesWritten[name]) + " times under the same name, the last one kept: " + name);

    // Messages already queued are still written after Ctrl-C, because next() empties the queue
    // first. An interrupt then outranks failed writes, and no answer is returned only when no
    // write succeeded or failed.
    if (interrupt::requested())
        return exitCode::interrupted;
    if (failedWrites > 0)
        return exitCode::badFile;
    return written > 0 ? exitCode::done : exitCode::noAnswer;
}

int patchRestore (const Options& options, const std::string& path, bool verify)
{
    const auto folder = resolve (path);
    if (! folder.isDirectory())
        fail (exitCode::badFile, path + (folder.existsAsFile() ? " is a file, not a folder." : " does not exist."));

    // The folder is checked before anything looks for the Kelto.
    auto plan = PatchRestore::scan (folder);
    // scan collects the plan and refusal gives the reason against it as text; an empty text means
    // that the restore may go ahead.
    if (const auto refused = PatchRestore::refusal (plan); refused.isNotEmpty())
        fail (exitCode::badFile, str (refused.trimEnd()));

    Kelto device (options, kelto::emu::Mode::running);
    auto output = openOrFail (device);
    SysexCollector collector (device.midi(), device.findPorts().input);
    // Reads the port names again on each call, so unplugging the Kelto during the restore is
    // noticed.
    const auto connected = [&device] { return device.findPorts().input.isNotEmpty(); };

    say ("Restoring " + juce::String ((int) plan.patches.size()) + " patches from " + folder.getFileName() + "...");

    PatchRestore::Options restoreOptions;
    restoreOptions.verify = verify;
    // The plan is moved away here, so its size had to be printed above; from now on the total
    // comes from the restore.
    PatchRestore restore (std::move (plan), restoreOptions);
    ProgressLine line ((uint32_t) restore.getTotal(), ProgressLine::stdoutIsTerminal(), "patches");
    bool finished = false;

    // Returning false tells the restore that the message did not go out because the Kelto's input
    // is gone.
    restore.send = [&] (const juce::MidiMessage& message)
    {
        if (! connected())
            return false;
        output->sendMessageNow (message);
        return true;
    };
    // All the callbacks are set before start(), which may already use them. They refer to local
    // variables, which stay alive because the loop below does not end before onFinished has been
    // called.
    restore.deviceConnected = connected;
    restore.onPatchStarting = [&] (int index) { line.update ((uint32_t) index); };
    restore.onFinished = [&] { finished = true; };

    // The restore runs on this thread's message loop, as in the window; what
    // the Kelto sends is handed to it between two turns of the loop.
    restore.start();
    auto* messageManager = juce::MessageManager::getInstance();
    while (! finished)
    {
        // Each turn gives the message loop 5 ms for the restore's own work. The loop must run on
        // the thread that set JUCE up, which is the one that created device.
        messageManager->runDispatchLoopUntil (5);
        // Handling a message can finish the restore, so the flag is tested before each one. take()
        // is used because a blocking wait would hold up the message loop.
        while (! finished)
        {
            const auto message = collector.take();
            if (! message.has_value())
                break;
            restore.handleSysex (*message);
        }
        // Cancelling does not leave the loop by itself; the restore still has to report its end
        // through onFinished.
        if (interrupt::requested())
            restore.cancel();
    }

    // onPatchStarting gives the index of the patch about to go, so for 64 patches the line stops
    // at 63. The last step is added only when the restore ran to its end.
    if (restore.getEnding() == PatchRestore::Ending::finished)
        line.update ((uint32_t) restore.getTotal());
    line.finish();
    say (restore.getSummary());

    // How the restore ended comes before how single patches fared, so a lost Kelto is not reported
    // as missing answers.
    switch (restore.getEnding())
    {
        case PatchRestore::Ending::cancelled: return exitCode::interrupted;
        case PatchRestore::Ending::deviceLost: return exitCode::noKelto;
        case PatchRestore::Ending::finished:
        case PatchRestore::Ending::running: break;
    }

    // A patch that came back different outranks one without an answer: one of the first kind and
    // five of the second return transferFailed.
    if (restore.countOutcome (PatchRestore::Outcome::differs) > 0)
        return exitCode::transferFailed;
    if (restore.countOutcome (PatchRestore::Outcome::noAnswer) > 0)
        return exitCode::noAnswer;
    return exitCode::done;
}
} // namespace commands
