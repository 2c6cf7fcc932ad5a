// The link to the Kelto (link/): its input and output paired as one
// instrument, several Keltos and the one chosen, the output kept while
// connected, one job at a time, incoming System Exclusive routed to the job or
// to the receiver of unasked dumps, and a job that ends at once when the Kelto
// goes. On the emulated Kelto, with the real message loop.
#include "link/Jobs.h"
#include "link/KeltoLink.h"

#include "TestSupport.h"
#include "emulator/EmulatedKelto.h"
#include "patch/PatchTexts.h"

#include <gtest/gtest.h>

using kelto::Instrument;
using kelto::KeltoLink;
using kelto::LinkJob;
using kelto::MidiPortInfo;
using kelto::emu::EmulatedKelto;
using kelto::emu::Mode;
using kelto::emu::PortEntry;
using kelto::test::runFor;
using kelto::test::runUntil;
using kelto::test::TempFolder;

namespace
{
MidiPortInfo port (const char* name, const char* device, int cable = 0) { return { name, juce::String (device) + "/" + name, device, cable, {} }; }

juce::String describe (const std::vector<Instrument>& found)
{
    juce::StringArray lines;
    for (const auto& i : found)
        lines.add (i.name + ": " + i.input.id + " -> " + (i.hasOutput ? i.output.id : juce::String ("none")));
    return lines.joinIntoString ("; ");
}

struct Rig
{
    Rig()
    {
        kelto.setWireSpeed (EmulatedKelto::WireSpeed::none);
        kelto.getPatchMemory().setAnswerDelayMs (1);
        kelto.getPatchMemory().setDumpIntervalMs (0);
        link.onUnasked = [this] (const juce::MemoryBlock& b, double at)
        {
            unasked.push_back (b);
            unaskedAt.push_back (at);
        };
    }

    EmulatedKelto kelto;
    KeltoLink link { kelto, kelto };
    std::vector<juce::MemoryBlock> unasked;
    std::vector<double> unaskedAt;
};
} // namespace

// Which ports are one Kelto's: the system's device pairs an input with an
// output, the lowest cable is used, two Keltos of one name are told apart, and
// where the seam knows names alone a port pairs with its namesake.
TEST (KeltoLink, InputAndOutputArePairedAsOneInstrument)
{
    struct Case
    {
        const char* what;
        juce::Array<MidiPortInfo> inputs, outputs;
        const char* expected;
    };
    const Case cases[] = {
        { "one Kelto, another device between", { port ("Midi Through", "14"), port ("Kelto MIDI 1", "20") },
          { port ("Kelto MIDI 1", "20"), port ("Midi Through", "14") }, "Kelto MIDI 1: 20/Kelto MIDI 1 -> 20/Kelto MIDI 1" },
        { "two cables: the first of each, never input of one and output of the other",
          { port ("Kelto MIDI 1", "20", 0), port ("Kelto MIDI 2", "20", 1) },
          { port ("Kelto MIDI 1", "20", 0), port ("Kelto MIDI 2", "20", 1) }, "Kelto MIDI 1: 20/Kelto MIDI 1 -> 20/Kelto MIDI 1" },
        { "two Keltos of one name: each its own output, the second numbered",
          { port ("Kelto MIDI 1", "20"), port ("Kelto MIDI 1", "24") }, { port ("Kelto MIDI 1", "24"), port ("Kelto MIDI 1", "20") },
          "Kelto MIDI 1: 20/Kelto MIDI 1 -> 20/Kelto MIDI 1; Kelto MIDI 1 #2: 24/Kelto MIDI 1 -> 24/Kelto MIDI 1" },
        { "an input whose device has no output", { port ("Kelto MIDI 1", "20") }, { port ("Kelto MIDI 1", "24") },
          "Kelto MIDI 1: 20/Kelto MIDI 1 -> none" },
        { "the word in another case is not the Kelto", { port ("KELTO Editor Out", "128") }, { port ("KELTO Editor Out", "128") }, "" },
        { "names alone: a port pairs with its namesake",
          { MidiPortInfo { "Kelto", "Kelto", "Kelto", 0, {} }, MidiPortInfo { "2- Kelto", "2- Kelto", "2- Kelto", 0, {} } },
          { MidiPortInfo { "2- Kelto", "2- Kelto", "2- Kelto", 0, {} }, MidiPortInfo { "Kelto", "Kelto", "Kelto", 0, {} } },
          "Kelto: Kelto -> Kelto; 2- Kelto: 2- Kelto -> 2- Kelto" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (describe (kelto::findInstruments (c.inputs, c.outputs)), c.expected) << c.what;

    // Windows' names for a device's further cables.
    int cable = -1;
    EXPECT_EQ (kelto::windowsPortStem ("MIDIOUT2 (Kelto)", &cable), "Kelto");
    EXPECT_EQ (cable, 1);
    EXPECT_EQ (kelto::windowsPortStem ("MIDIIN3 (2- Kelto)", &cable), "2- Kelto");
    EXPECT_EQ (cable, 2);
    EXPECT_EQ (kelto::windowsPortStem ("Kelto", &cable), "Kelto");
    EXPECT_EQ (cable, 0);
    EXPECT_EQ (kelto::windowsPortStem ("MIDIOUT (Kelto)", &cable), "MIDIOUT (Kelto)");
}

// The output is opened once per connection and kept while it is connected;
// a Kelto unplugged and back at once, which no look sees missing, is a new
// connection: its input is heard again and a fresh output opened.
TEST (KeltoLink, TheOutputIsOpenedOncePerConnectionAndARePlugIsANewOne)
{
    Rig rig;
    rig.link.look();
    ASSERT_EQ (rig.link.getState(), KeltoLink::State::connected);
    EXPECT_EQ (rig.link.getStatusText(), "Kelto Connected");
    for (int i = 0; i < 5; ++i)
        rig.link.look();
    EXPECT_EQ (rig.kelto.getOutputsOpened(), 1);
    EXPECT_EQ (rig.kelto.getEnabledInputs(), juce::StringArray (EmulatedKelto::kPortName));

    rig.kelto.setMode (Mode::unplugged);
    rig.kelto.setMode (Mode::running);
    EXPECT_FALSE (rig.link.isStillConnected());
    rig.link.look();
    EXPECT_EQ (rig.kelto.getOutputsOpened(), 2);
    EXPECT_EQ (rig.kelto.getOutputsOpen(), 1);
    EXPECT_TRUE (rig.link.isStillConnected());

    // Heard again: an unasked dump reaches the receiver, stamped when it came.
    const double before = juce::Time::getMillisecondCounterHiRes();
    rig.kelto.getPatchMemory().sendUnsolicitedDump (2, 9);
    ASSERT_TRUE (runUntil ([&] { return rig.unasked.size() == 1; }));
    EXPECT_EQ (rig.unasked[0], rig.kelto.getPatchMemory().getDump (2, 9));
    EXPECT_GE (rig.unaskedAt[0], before);
    EXPECT_LE (rig.unaskedAt[0], juce::Time::getMillisecondCounterHiRes());

    rig.kelto.setMode (Mode::unplugged);
    rig.link.look();
    EXPECT_EQ (rig.link.getState(), KeltoLink::State::absent);
    EXPECT_EQ (rig.kelto.getOutputsOpen(), 0);
    EXPECT_FALSE (rig.link.send (makeAllPatchesRequest()));
}

// Two Keltos: none is used until one is chosen; then everything goes to the
// chosen one only, by name or by number.
TEST (KeltoLink, OfSeveralKeltosOnlyTheChosenOneIsUsed)
{
    Rig rig;
    rig.kelto.setInputPorts ({ { "Kelto MIDI 1", true }, { "Kelto MIDI 1", false, "other" } });
    rig.kelto.setOutputPorts ({ { "Kelto MIDI 1", false, "other" }, { "Kelto MIDI 1", true } });
    rig.link.look();
    EXPECT_EQ (rig.link.getState(), KeltoLink::State::unchosen);
    EXPECT_EQ (rig.link.getStatusText(), "2 Keltos Connected: Choose One");
    EXPECT_EQ (rig.link.namesOfAll(), "Kelto MIDI 1 (the emulated Kelto), Kelto MIDI 1 #2 (other)");
    EXPECT_FALSE (rig.link.send (makeAllPatchesRequest()));
    EXPECT_EQ (rig.kelto.getOutputsOpened(), 0);
    EXPECT_TRUE (rig.kelto.getEnabledInputs().isEmpty());

    for (const juce::String choice : { "Kelto MIDI 1 #2", "2" })
    {
        rig.kelto.clearTraffic();
        rig.link.choose (choice, true);
        rig.link.look();
        ASSERT_EQ (rig.link.getState(), KeltoLink::State::connected) << choice;
        EXPECT_EQ (rig.link.getInstrument()->name, "Kelto MIDI 1 #2");
        EXPECT_EQ (rig.kelto.getEnabledInputs(), juce::StringArray ("other: Kelto MIDI 1"));
        EXPECT_TRUE (rig.link.send (makeAllPatchesRequest()));
        const auto traffic = rig.kelto.getOutputTraffic();
        ASSERT_EQ (traffic.size(), 1u);
        EXPECT_EQ (traffic[0].portId, "other: Kelto MIDI 1");
    }

    rig.link.choose ("1", true);
    rig.link.look();
    EXPECT_EQ (rig.kelto.getEnabledInputs(), juce::StringArray ("Kelto MIDI 1"));
    rig.kelto.clearTraffic();
    EXPECT_TRUE (rig.link.send (makeAllPatchesRequest()));
    EXPECT_EQ (rig.kelto.getReceivedByDevice().size(), 1u);

    // A choice that is not connected: strictly, nothing; remembered, the one there is.
    rig.kelto.setInputPorts ({ { "Kelto MIDI 1", true } });
    rig.kelto.setOutputPorts ({ { "Kelto MIDI 1", true } });
    rig.link.choose ("Kelto MIDI 1 #2", true);
    rig.link.look();
    EXPECT_EQ (rig.link.getState(), KeltoLink::State::absent);
    rig.link.choose ("Kelto MIDI 1 #2", false);
    rig.link.look();
    EXPECT_EQ (rig.link.getState(), KeltoLink::State::connected);
}

// One job at a time: a second is refused, naming the first; incoming System
// Exclusive goes to the job while it runs, and what it does not take, or what
// comes when none runs, to the receiver.
TEST (KeltoLink, OneJobAtATimeAndEveryMessageToIt)
{
    Rig rig;
    rig.link.look();
    PatchReader::Options slow;
    slow.quietMs = 60000;
    // Answers that are not dumps: Dump All takes them, and runs on.
    rig.kelto.getPatchMemory().setAnswerInvalid (true);
    TempFolder folder;
    kelto::DumpAllJob dumpAll (folder.get(), slow);
    bool ended = false;
    dumpAll.onEnded = [&] { ended = true; };
    ASSERT_EQ (rig.link.start (dumpAll), "");
    EXPECT_EQ (rig.link.getRunningJob(), &dumpAll);

    kelto::ReadJob read ("Read All", {}, 500);
    EXPECT_EQ (rig.link.start (read), "Read All was not started: Dump All is still running. Wait for it to end, or cancel it first.");
    EXPECT_FALSE (read.isRunning());

    ASSERT_TRUE (runUntil ([&] { return rig.kelto.getPatchMemory().getDumpsSent() == 384; }, 20000));
    ASSERT_TRUE (rig.kelto.waitUntilDelivered());
    // What comes while Dump All runs is its own: a dump of a place is written.
    rig.kelto.getPatchMemory().setAnswerInvalid (false);
    rig.kelto.getPatchMemory().sendUnsolicitedDump (1, 1);
    rig.kelto.getPatchMemory().sendUnsolicitedOther();
    ASSERT_TRUE (rig.kelto.waitUntilDelivered());
    runFor (100);
    EXPECT_TRUE (rig.unasked.empty());
    EXPECT_EQ (dumpAll.dump.getReceivedCount(), 1);

    dumpAll.cancel();
    ASSERT_TRUE (runUntil ([&] { return ended; }));
    EXPECT_EQ (dumpAll.getOutcome(), LinkJob::Outcome::cancelled);
    EXPECT_EQ (rig.link.getRunningJob(), nullptr);

    rig.kelto.getPatchMemory().sendUnsolicitedOther();
    ASSERT_TRUE (runUntil ([&] { return rig.unasked.size() == 1; }));
    EXPECT_EQ (rig.link.start (read), "");
}

// The Kelto gone in the middle of a job, or unplugged and back at once: the job
// ends at once as disconnected, never by waiting out its answers and requests.
TEST (KeltoLink, AJobEndsAtOnceWhenTheKeltoGoes)
{
    for (const bool back : { false, true })
    {
        SCOPED_TRACE (back ? "unplugged and back" : "unplugged");
        Rig rig;
        rig.link.look();
        // A Kelto that answers slowly: the read would wait out its quiet time
        // and each place's answer time, three times over.
        rig.kelto.getPatchMemory().setDumpIntervalMs (1000);
        PatchReader::Options patient { 30000, 30000, 3 };
        kelto::ReadJob read ("Read All", {}, patient);
        bool ended = false;
        read.onEnded = [&] { ended = true; };
        ASSERT_EQ (rig.link.start (read), "");
        runFor (200);
        const double from = juce::Time::getMillisecondCounterHiRes();
        rig.kelto.setMode (Mode::unplugged);
        if (back)
            rig.kelto.setMode (Mode::running);
        ASSERT_TRUE (runUntil ([&] { return ended; }, 5000));
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - from, 1000.0);
        EXPECT_EQ (read.getOutcome(), LinkJob::Outcome::disconnected);
        EXPECT_TRUE (read.reader.lostDevice());
    }
}

// A message the system refuses ends a send as disconnected, with what went
// and what did not; the Kelto stored exactly what was said to be sent.
TEST (KeltoLink, ARefusedMessageEndsASendAndSaysWhatWent)
{
    Rig rig;
    rig.link.look();
    std::map<int, juce::MemoryBlock> dumps;
    for (int place = 0; place < 10; ++place)
        dumps[place] = kelto::emu::PatchMemory::makeDump (place / 64, place % 64, "Refused " + juce::String (place),
                                                          std::vector<juce::uint8> ((size_t) kelto::emu::PatchMemory::kParameterCount, 7));
    kelto::SendJob send ("Send Changes", dumps, {}, {});
    bool ended = false;
    send.onEnded = [&] { ended = true; };
    send.sender.onPatchStarting = [&] (int index)
    {
        if (index == 4)
            rig.kelto.setSendsRefused (true);
    };
    ASSERT_EQ (rig.link.start (send), "");
    ASSERT_TRUE (runUntil ([&] { return ended; }, 10000));
    EXPECT_EQ (send.getOutcome(), LinkJob::Outcome::disconnected);
    const auto summary = send.getSummary();
    EXPECT_TRUE (summary.contains ("Send stopped: the Kelto was disconnected after 4 of 10 patches.")) << summary;
    EXPECT_TRUE (summary.contains ("Sent: A00-A03")) << summary;
    EXPECT_TRUE (summary.contains ("Not sent: A04-A09")) << summary;
    EXPECT_EQ (rig.kelto.getPatchMemory().getDumpsStored(), 4);
}

// Fetching one place: a dump of another place is passed over, the place's own
// is the answer; nothing in time is said as such.
TEST (KeltoLink, FetchTakesOnlyItsPlace)
{
    Rig rig;
    rig.link.look();
    rig.kelto.getPatchMemory().setAnswerDelayMs (200);
    kelto::FetchJob fetch (0, 3, 5.0);
    juce::StringArray passed;
    fetch.onPassedOver = [&] (const patchData& other) { passed.add (bankText (other.bank) + slotText (other.slot)); };
    bool ended = false;
    fetch.onEnded = [&] { ended = true; };
    ASSERT_EQ (rig.link.start (fetch), "");
    rig.kelto.getPatchMemory().sendUnsolicitedDump (3, 33);
    ASSERT_TRUE (runUntil ([&] { return ended; }));
    EXPECT_EQ (passed, juce::StringArray ("D33"));
    EXPECT_EQ (fetch.getResult(), kelto::FetchJob::Result::loaded);
    EXPECT_EQ (fetch.getPatch().message, rig.kelto.getPatchMemory().getDump (0, 3));
    EXPECT_TRUE (rig.unasked.empty());

    rig.kelto.getPatchMemory().setAnswerLate (true);
    rig.kelto.getPatchMemory().setLateByMs (60000);
    kelto::FetchJob late (0, 4, 0.3);
    ended = false;
    late.onEnded = [&] { ended = true; };
    ASSERT_EQ (rig.link.start (late), "");
    ASSERT_TRUE (runUntil ([&] { return ended; }));
    EXPECT_EQ (late.getResult(), kelto::FetchJob::Result::noAnswer);
    EXPECT_EQ (late.getSummary(), patchText::noAnswer (0.3));
}
