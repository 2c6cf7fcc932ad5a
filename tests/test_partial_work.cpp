// Partial work is said to be partial. The voice-card stream stops when the
// Kelto goes away (or comes back on a new connection) and says after which
// block; Dump All counts what came against the 384 patches, asks again for
// what the input lost and names what never came; a restore stops at a
// re-plugged Kelto, also unverified, and sends nothing when stopped before its
// first patch. All against the emulated Kelto, on the real message loop.
#include "TestSupport.h"
#include "emulator/EmulatedKelto.h"
#include "firmware/UpdaterTexts.h"
#include "firmware/VoiceCardStream.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchRestore.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;
using kelto::emu::PatchMemory;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::TempFolder;

namespace
{
// Builds a minimal voice-card image in memory: patterned data from 0 to dataEnd, then a header in
// the last 64 bytes of the image. dataEnd has to stay below that header, since the header is
// written second and would overwrite any data there.
std::unique_ptr<FirmwareImage> voiceCardImage (uint32_t dataEnd, uint16_t blockSize)
{
    auto image = std::make_unique<FirmwareImage>();
    // The cast keeps the value modulo 256. As 7 is odd, 256 bytes in a row all differ before the
    // pattern repeats.
    for (uint32_t a = 0; a < dataEnd; ++a)
        image->data[a] = (uint8_t) (a * 7 + 3);
    image->dataEnd = dataEnd;
    const int header = (int) FirmwareImage::kSize - 64;
    std::memcpy (image->data + header, "KeltoVC2", 8);
    // The block size is stored low byte first: 8 gives 08 00, and 1024 would give 00 04.
    image->data[header + FirmwareImage::kBlockSizeOffset] = (uint8_t) blockSize;
    image->data[header + FirmwareImage::kBlockSizeOffset + 1] = (uint8_t) (blockSize >> 8);
    image->header = header;
    return image;
}

// Unplugs the Kelto (and, when asked, plugs it straight back in) at a chosen
// point: before data message n (0-based), or in the pause after block n.
struct UnplugAt : VoiceCardStream::Host
{
    // A value of -1 turns a trigger off: block indexes start at 0 and blocksStarted is never
    // negative, so neither comparison can match it.
    UnplugAt (EmulatedKelto& k, int block, int pauseAfter, bool back) : kelto (k), beforeBlock (block), inPauseAfter (pauseAfter), replug (back) {}

    void blockStarting (uint32_t index, uint32_t) override
    {
        // Turns the 0-based index into a count, so that a wait which follows block 1 sees 1 here
        // and can be compared with inPauseAfter.
        blocksStarted = (int) index + 1;
        if ((int) index == beforeBlock)
            unplug();
    }

    void waitMs (int ms) override
    {
        // blocksStarted keeps its value through the whole pause, so without done a pause waited in
        // several calls would unplug the Kelto again at each of them.
        if (blocksStarted == inPauseAfter && ! done)
            unplug();
        juce::Thread::sleep (ms);
    }

    // With replug set, both mode changes happen within this one call. The stream then finds a
    // running Kelto when it next looks, and only its old connection can tell it that something
    // happened.
    void unplug()
    {
        done = true;
        kelto.setMode (Mode::unplugged);
        if (replug)
            kelto.setMode (Mode::running);
    }

    EmulatedKelto& kelto;
    int beforeBlock, inPauseAfter;
    bool replug;
    int blocksStarted = 0;
    bool done = false;
};

// Counts the end messages the emulated Kelto received. The kind is the byte after F0 7D 00 7F, at
// index 4; the length is tested first, so a shorter message is never read past its end.
int endMessagesAtKelto (EmulatedKelto& kelto)
{
    int n = 0;
    for (const auto& m : kelto.getReceivedByDevice())
        if (m.message.getRawDataSize() == 8 && m.message.getRawData()[4] == VoiceCardStream::kEndKind)
            ++n;
    return n;
}
} // namespace

TEST (PartialWork, VoiceCardStreamStopsWhenTheKeltoGoesAndSaysAfterWhichBlock)
{
    struct Case
    {
        const char* what;
        int beforeBlock, inPauseAfter;
        bool replug;
        uint32_t blocksSent;
        const char* says;
    };
    // 4 blocks of 8 bytes.
    const Case cases[] = {
        { "unplugged before the first block", 0, -1, false, 0, "Failed: the Kelto was disconnected before block 1 of 4." },
        { "re-plugged before block 3", 2, -1, true, 2, "Failed: the Kelto was disconnected after block 2 of 4." },
        { "re-plugged within the pause after block 1", -1, 1, true, 1, "Failed: the Kelto was disconnected after block 1 of 4." },
    };

    const auto image = voiceCardImage (32, 8);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new emulator for each case, so that the received messages and the connection of one
        // case cannot affect the next.
        EmulatedKelto kelto;
        kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
        auto output = kelto.openOutput (0);
        ASSERT_NE (output, nullptr);

        UnplugAt host (kelto, c.beforeBlock, c.inPauseAfter, c.replug);
        VoiceCardStream stream (*output, *image);
        EXPECT_FALSE (stream.run (host));
        EXPECT_EQ (stream.getEnding(), VoiceCardStream::Ending::disconnected);
        // The block about to start does not count as sent. With beforeBlock 2 the unplugging comes
        // at index 2, when indexes 0 and 1 have gone out, so 2 is expected.
        EXPECT_EQ (stream.getBlocksSent(), c.blocksSent);
        // A stream cut short must not send the end message, not even to a Kelto that is already
        // back.
        EXPECT_EQ (endMessagesAtKelto (kelto), 0);
        // The 4 is the total number of blocks, 32 / 8. Just the start of the text is compared, so
        // what follows the sentence may vary.
        EXPECT_TRUE (updaterText::voiceCardFailed (stream.getEnding(), stream.getBlocksSent(), 4).startsWith (c.says))
            << updaterText::voiceCardFailed (stream.getEnding(), stream.getBlocksSent(), 4);
    }
}

//==============================================================================
namespace
{
// The Kelto's input as the program reads it, with a filter standing for an
// input queue that loses events: each message goes to the message thread and
// on to the receiver unless the filter drops it.
class LossyInput : public juce::MidiInputCallback
{
public:
    LossyInput (EmulatedKelto& k, std::function<bool (const patchData&)> dropIt) : kelto (k), drop (std::move (dropIt))
    {
        kelto.enableInput (EmulatedKelto::kPortName);
        kelto.addInputCallback (EmulatedKelto::kPortName, this);
    }
    // Stops new messages from arriving, but does not recall those already posted to the message
    // thread; close() deals with these.
    ~LossyInput() override { kelto.removeInputCallback (EmulatedKelto::kPortName, this); }

    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override
    {
        // The bytes are copied because the posted call runs later, when the message passed by
        // reference may be gone.
        juce::MemoryBlock block (m.getRawData(), (size_t) m.getRawDataSize());
        juce::MessageManager::callAsync ([this, alive = alive, block]
        {
            // The flag is checked through the lambda's own shared pointer before anything is
            // reached through this, so the check works even when the input no longer exists.
            if (! *alive)
                return;
            patchData p;
            // The filter is asked only about messages that parse as a patch dump, so it can count
            // arrivals by place; everything else passes.
            if (p.parseDump (block) == patchLoaded && drop (p))
                return;
            if (receiver)
                receiver (block);
        });
    }

    std::function<void (const juce::MemoryBlock&)> receiver;

private:
    EmulatedKelto& kelto;
    std::function<bool (const patchData&)> drop;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

public:
    // To be called before the input or whatever its receiver refers to is destroyed. The flag is a
    // plain bool read on the message thread, so it should be cleared on that thread too.
    void close() { *alive = false; }
};

// Counts the requests for one patch. Bank and slot are bytes 4 and 5, so D08 (bank 3, slot 8) is
// F0 7D 00 7F 53 08 F7.
int requestsFor (EmulatedKelto& kelto, int bank, int slot)
{
    int n = 0;
    const juce::uint8 request[] = { 0xF0, 0x7D, 0x00, 0x7F, (juce::uint8) (0x50 + bank), (juce::uint8) slot, 0xF7 };
    for (const auto& m : kelto.getReceivedByDevice())
        if (m.message.getRawDataSize() == 7 && std::memcmp (m.message.getRawData(), request, 7) == 0)
            ++n;
    return n;
}
} // namespace

TEST (PartialWork, DumpAllAsksAgainForWhatTheInputLostAndNamesWhatNeverCame)
{
    EmulatedKelto kelto;
    kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
    kelto.getPatchMemory().setAnswerDelayMs (1);
    kelto.getPatchMemory().setDumpIntervalMs (0);
    auto output = kelto.openOutput (0);
    ASSERT_NE (output, nullptr);

    // The first arrival of A05, B10, B11 and F63 is lost; D08 never gets through.
    std::map<int, int> seen;
    // Places are bank * 64 + slot: B10 is 64 + 10 = 74 and F63 is 5 * 64 + 63 = 383.
    const std::set<int> lostOnce { 5, 74, 75, 383 };
    const int neverThrough = 3 * 64 + 8;
    LossyInput input (kelto, [&] (const patchData& p)
    {
        const int place = p.bank * 64 + p.slot;
        // A place not yet in the map starts at 0, so its first arrival is dropped and raises the
        // count, and the answer to a later request passes. D08 is dropped before the map is looked
        // at.
        return place == neverThrough || (lostOnce.count (place) != 0 && seen[place]++ == 0);
    });

    TempFolder folder;
    PatchDumpAll::Options options;
    options.quietMs = 300;
    options.answerTimeoutMs = 300;
    options.tries = 3;
    PatchDumpAll dump (folder.get(), options);
    bool finished = false;
    dump.send = [&] (const juce::MidiMessage& m) { return output->sendMessageNow (m); };
    dump.onFinished = [&] { finished = true; };
    input.receiver = [&] (const juce::MemoryBlock& b) { dump.handleSysex (b); };

    // Started only once send, onFinished and the receiver are set, so that no request, answer or
    // ending goes unnoticed.
    dump.start();
    ASSERT_TRUE (runUntil ([&] { return finished; }, 20000));
    // The receiver refers to dump, which is declared after input and so destroyed before it.
    // Closing here keeps a message still in the queue from reaching either.
    input.close();

    EXPECT_EQ (dump.getEnding(), PatchDumpAll::Ending::finished);
    // Five of 384 are lost at first, which leaves 379; four of them come when asked for again,
    // which makes 383.
    EXPECT_EQ (dump.getReceivedCount(), 383);
    // Counts patches, not requests: D08 is asked for three times but adds one.
    EXPECT_EQ (dump.getRequestedAgainCount(), 5);
    EXPECT_EQ (dump.getMissing(), std::vector<int> { neverThrough });
    EXPECT_EQ (requestsFor (kelto, 3, 8), 3); // a bounded number of tries
    EXPECT_EQ (requestsFor (kelto, 0, 5), 1);
    // One file for each patch received; the missing one leaves no file behind.
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFiles), 383);

    const auto summary = dump.getSummary();
    EXPECT_TRUE (summary.contains ("Received 383 of 384 patches.\n")) << summary;
    EXPECT_TRUE (summary.contains ("Requested again one at a time: 5, of which 4 came.\n")) << summary;
    EXPECT_TRUE (summary.contains ("Missing: D08\n")) << summary;
}

TEST (PartialWork, DumpAllCountsWhatCameWhenTheKeltoGoesQuiet)
{
    // Nothing answers at all: no patch is asked for one by one, and the count says so.
    EmulatedKelto kelto;
    kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
    kelto.getPatchMemory().setAnswerInvalid (true);
    auto output = kelto.openOutput (0);
    // This filter drops nothing, so the count of 0 comes from the Kelto's side and not from the
    // input.
    LossyInput input (kelto, [] (const patchData&) { return false; });

    TempFolder folder;
    PatchDumpAll::Options options;
    options.quietMs = 300;
    PatchDumpAll dump (folder.get(), options);
    bool finished = false;
    dump.send = [&] (const juce::MidiMessage& m) { return output->sendMessageNow (m); };
    dump.onFinished = [&] { finished = true; };
    input.receiver = [&] (const juce::MemoryBlock& b) { dump.handleSysex (b); };
    dump.start();
    ASSERT_TRUE (runUntil ([&] { return finished; }, 20000));
    input.close();

    EXPECT_EQ (dump.getReceivedCount(), 0);
    EXPECT_EQ (dump.getRequestedAgainCount(), 0);
    EXPECT_EQ (kelto.getReceivedByDevice().size(), 1u); // the all-patches request alone
    EXPECT_TRUE (dump.getSummary().startsWith ("Received 0 of 384 patches.\nMissing: A00-F63\n")) << dump.getSummary();

    // Neighbouring places join into one range even across banks: 63 and 64 become A63-B00, while 5
    // and 383 stand alone.
    EXPECT_EQ (PatchDumpAll::placeRanges ({ 0, 1, 2, 5, 63, 64, 383 }), "A00-A02, A05, A63-B00, F63");
}

//==============================================================================
namespace
{
// Writes the factory dumps of A00 to A09 into the folder under their own file names and returns
// the plan made by scanning it, so the restore starts from real files.
PatchRestore::Plan tenPatches (const juce::File& folder)
{
    for (int place = 0; place < 10; ++place)
    {
        patchData p;
        p.parseDump (PatchMemory::makeFactoryDump (0, place));
        EXPECT_TRUE (p.writeToFile (folder.getChildFile (p.getFileName())));
    }
    return dumpFiles::scan (folder);
}
} // namespace

TEST (PartialWork, UnverifiedRestoreStopsAtAReplugAndSaysWhatWasNotSent)
{
    TempFolder folder;
    EmulatedKelto kelto;
    kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
    // Opened once and kept. The output belongs to the connection that existed at this moment,
    // which is how the re-plug further down can be noticed.
    auto output = kelto.openOutput (0);

    PatchRestore::Options options;
    options.verify = false;
    PatchRestore restore (tenPatches (folder.get()), options);
    bool finished = false;
    restore.send = [&] (const juce::MidiMessage& m) { return output->sendMessageNow (m); };
    // Asks about this output's connection, not whether a Kelto is present; after the quick re-plug
    // one is present, yet the restore has to stop.
    restore.deviceConnected = [&] { return output->isStillConnected(); };
    restore.onPatchStarting = [&] (int index)
    {
        // The index is 0-based and the call comes before the patch is sent: at 4, A00 to A03 have
        // gone out and A04 has not.
        if (index == 4)
        {
            kelto.setMode (Mode::unplugged);
            kelto.setMode (Mode::running); // back at once, on a new connection
        }
    };
    restore.onFinished = [&] { finished = true; };
    restore.start();
    ASSERT_TRUE (runUntil ([&] { return finished; }));

    EXPECT_EQ (restore.getEnding(), PatchRestore::Ending::deviceLost);
    EXPECT_EQ (restore.getSentCount(), 4);
    // The Kelto's own count must agree with the restore's, which shows that nothing was stored
    // over the new connection.
    EXPECT_EQ (kelto.getPatchMemory().getDumpsStored(), 4);
    const auto summary = restore.getSummary();
    EXPECT_TRUE (summary.startsWith ("Restore stopped: the Kelto was disconnected after 4 of 10 patches.\n")) << summary;
    EXPECT_TRUE (summary.contains ("Sent: A00-A03\nNot sent: A04-A09\n")) << summary;
}

TEST (PartialWork, RestoreStoppedBeforeItsFirstPatchSendsNothing)
{
    TempFolder folder;
    EmulatedKelto kelto;
    auto output = kelto.openOutput (0);

    PatchRestore restore (tenPatches (folder.get()), {});
    bool finished = false;
    restore.send = [&] (const juce::MidiMessage& m) { return output->sendMessageNow (m); };
    restore.onFinished = [&] { finished = true; };
    restore.cancel(); // Ctrl-C while the folder was being read
    // start() must respect the earlier cancel and still call onFinished; otherwise the wait below
    // would end without success.
    restore.start();
    ASSERT_TRUE (runUntil ([&] { return finished; }));

    EXPECT_EQ (restore.getEnding(), PatchRestore::Ending::cancelled);
    EXPECT_EQ (restore.getSentCount(), 0);
    // No message of any kind may have arrived, so this also rules out requests sent ahead of the
    // first patch.
    EXPECT_TRUE (kelto.getReceivedByDevice().empty());
    EXPECT_TRUE (restore.getSummary().contains ("Not sent: A00-A09")) << restore.getSummary();
}
