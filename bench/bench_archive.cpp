// The patch archive side by side with what it replaces, ratios printed.
//
//   search     a name search in an archive of 100,000 patches, against finding
//              the same patch by opening dated backup folders one by one; also
//              a text most names hold (the newest 1,000 of them, as the window
//              and `archive find` list), and a text of two letters, which the
//              trigram index cannot serve (every name read from its index)
//   history    one place's history in that archive, against reading every
//              backup folder for that place's file
//   import     10,000 .syx files (100 dated folders of 100) into that archive
//   recording  Dump All of 384 patches from a zero-delay emulated Kelto with
//              the archive recording, against without it; and the recording
//              against a Dump All at the Kelto's own MIDI speed (36 s)
//
//   duplicates the duplicate finder over the whole archive
//
// Not a test: timings vary with the machine. Aims: search and history under
// 20 ms, the import under 5 s, recording under 5 % of a Dump All. Each figure
// is the median of several runs; "first" is the first run, before SQLite's
// cache holds the pages. KELTO_BENCH_KEEP=1 keeps the scratch folder (the
// archive, the backup folders) for a look with the sqlite3 shell.
#include "archive/PatchArchive.h"
#include "emulator/EmulatedKelto.h"
#include "patch/PatchBackup.h"
#include "patch/PatchDumpAll.h"
#include "patch/PatchLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <vector>

namespace
{
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// The processor time of the whole process: on a machine shared with other
// work, the wall time says what a user would wait, this what the work cost.
double cpuMs() { return 1000.0 * (double) std::clock() / CLOCKS_PER_SEC; }
double lastCpuMs = 0; // the median processor time of the last medianMs

template <typename F>
double medianMs (int runs, F&& f)
{
    std::vector<double> t, cpu;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = nowMs();
        const auto startCpu = cpuMs();
        f();
        t.push_back (nowMs() - start);
        cpu.push_back (cpuMs() - startCpu);
    }
    std::sort (t.begin(), t.end());
    std::sort (cpu.begin(), cpu.end());
    lastCpuMs = cpu[cpu.size() / 2];
    return t[t.size() / 2];
}

// A distinct patch: a factory dump with its name and one parameter changed.
juce::MemoryBlock variant (const juce::MemoryBlock& base, int n)
{
    patchData p;
    p.parseDump (base);
    p.writeNameBytes ("Pad " + juce::String (n));
    auto dump = p.message;
    dump[100] = (char) (n & 0x7F);
    dump[101] = (char) ((n >> 7) & 0x7F);
    dump[102] = (char) ((n >> 14) & 0x7F);
    return dump;
}

void report (const char* what, double archiveMs, double otherMs, const char* otherWhat)
{
    std::printf ("%-10s archive %9.2f ms   %-34s %10.2f ms   ratio %8.1fx\n", what, archiveMs, otherWhat, otherMs,
                 otherMs / juce::jmax (archiveMs, 0.001));
}

// Dump All of the emulated Kelto's whole memory, to the end; its wall time.
double dumpAllMs (kelto::emu::EmulatedKelto& kelto, const juce::File& folder)
{
    struct Sink : juce::MidiInputCallback
    {
        std::function<void (const juce::MemoryBlock&)> f;
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override
        {
            if (! m.isSysEx())
                return;
            juce::MemoryBlock b (m.getRawData(), (size_t) m.getRawDataSize());
            juce::MessageManager::callAsync ([this, b] { f (b); });
        }
    } sink;
    auto out = kelto.openOutput (0);
    kelto.enableInput (kelto::emu::EmulatedKelto::kPortName);
    kelto.addInputCallback (kelto::emu::EmulatedKelto::kPortName, &sink);
    PatchDumpAll::Options options;
    options.quietMs = 50;
    PatchDumpAll dump (folder, options);
    dump.send = [&out] (const juce::MidiMessage& m) { out->sendMessageNow (m); return true; };
    bool done = false;
    double endMs = 0;
    dump.onFinished = [&] { done = true; };
    dump.onPatch = [&] (const patchData&) { endMs = nowMs(); };
    sink.f = [&dump] (const juce::MemoryBlock& b) { dump.handleSysex (b); };
    const auto start = nowMs();
    dump.start();
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    kelto.removeInputCallback (kelto::emu::EmulatedKelto::kPortName, &sink);
    // Up to the last dump, not the quiet time after it.
    return endMs - start;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    auto scratch = juce::File::createTempFile ("kelto-bench-archive");
    scratch.createDirectory();
    kelto::emu::EmulatedKelto kelto;
    const auto base = kelto.getPatchMemory().getDump (0, 1);

    constexpr int kPatches = 100000, kFiles = 10000, kFolders = 100;
    auto opened = archive::Archive::open (scratch.getChildFile ("archive.sqlite"));
    if (opened.archive == nullptr)
    {
        std::printf ("%s\n", opened.message.toRawUTF8());
        return 1;
    }
    auto& a = *opened.archive;
    {
        const auto start = nowMs();
        const auto startCpu = cpuMs();
        const auto op = a.beginOperation ("Bench");
        std::vector<std::pair<juce::MemoryBlock, archive::Sighting>> batch;
        for (int n = 0; n < kPatches; ++n)
        {
            batch.push_back ({ variant (base, n), { n % 384, archive::How::dumpAll } });
            if (batch.size() == 5000)
            {
                a.record (batch, op);
                batch.clear();
            }
        }
        std::printf ("setup: %d patches archived in %.0f ms (%.0f ms of processor time); %s on disk\n", kPatches, nowMs() - start,
                     cpuMs() - startCpu, juce::File::descriptionOfSizeInBytes (a.stats().fileBytes).toRawUTF8());
    }

    // The dated backup folders as the program kept them: 100 of 100 dumps.
    const auto backups = scratch.getChildFile ("Backups");
    for (int f = 0; f < kFolders; ++f)
    {
        std::map<int, juce::MemoryBlock> dumps;
        for (int i = 0; i < kFiles / kFolders; ++i)
        {
            const int n = kPatches + f * (kFiles / kFolders) + i;
            dumps[i] = PatchLibrary::readdressed (variant (base, n), i);
        }
        bankFile::saveFolder (backups.getChildFile (juce::String::formatted ("2026-01-%02d 10-00-00", 1 + f % 28) + ", " + juce::String (f)), dumps);
    }
    const juce::String wanted = "Pad 99977";

    const auto search = [&a] (const juce::String& text)
    {
        archive::Query q;
        q.text = text;
        return a.find (q).size();
    };
    const auto firstStart = nowMs();
    search (wanted);
    const auto firstSearchMs = nowMs() - firstStart;
    const auto searchMs = medianMs (9, [&] { search (wanted); });
    const auto searchCpuMs = lastCpuMs;
    // Found in the backup folders: each folder listed, each file read and its name looked at.
    const auto scan = [&] (std::function<bool (const juce::File&, const patchData&)> match)
    {
        int found = 0;
        for (const auto& folder : patchBackup::list (backups))
            for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*.syx"))
            {
                patchData p;
                if (p.loadFromFile (f) == patchLoaded && match (f, p))
                    ++found;
            }
        return found;
    };
    const auto scanMs = medianMs (3, [&] { scan ([&] (const juce::File&, const patchData& p) { return p.name.trimEnd() == wanted; }); });
    report ("search", searchMs, scanMs, "scanning 10,000 backup files");
    std::printf ("search     %.2f ms of processor time; first run %.2f ms; found %d\n", searchCpuMs, firstSearchMs, (int) search (wanted));
    size_t broadFound = 0, shortFound = 0;
    const auto broadMs = medianMs (9, [&] { broadFound = search ("pad 9"); });
    const auto broadCpuMs = lastCpuMs;
    const auto shortMs = medianMs (9, [&] { shortFound = search ("77"); });
    std::printf ("search     \"pad 9\" (the newest %d of 11,111): %.2f ms (%.2f cpu); \"77\" (two letters, the newest %d): %.2f ms (%.2f cpu)\n",
                 (int) broadFound, broadMs, broadCpuMs, (int) shortFound, shortMs, lastCpuMs);

    const auto firstHistoryStart = nowMs();
    a.history (7);
    const auto firstHistoryMs = nowMs() - firstHistoryStart;
    const auto historyMs = medianMs (9, [&] { a.history (7); });
    const auto historyCpuMs = lastCpuMs;
    const auto scanPlaceMs = medianMs (3, [&] { scan ([] (const juce::File& f, const patchData&) { return f.getFileName().startsWith ("A07 "); }); });
    report ("history", historyMs, scanPlaceMs, "scanning them for A07");
    std::printf ("history    %.2f ms of processor time; first run %.2f ms; %d versions\n", historyCpuMs, firstHistoryMs, (int) a.history (7).size());
    size_t groups = 0;
    const auto duplicatesMs = medianMs (3, [&] { groups = a.duplicates().size(); });
    std::printf ("duplicates %d groups in %.1f ms (%.1f cpu)\n", (int) groups, duplicatesMs, lastCpuMs);

    const auto importStart = nowMs();
    const auto importStartCpu = cpuMs();
    const auto imported = a.importPaths ({ backups });
    const auto importMs = nowMs() - importStart;
    std::printf ("import     %d files, %d new, in %.0f ms (%.0f ms of processor time; aim: under 5000 ms)\n", imported.files,
                 imported.newEntries, importMs, cpuMs() - importStartCpu);

    kelto.setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::none);
    kelto.getPatchMemory().setDumpIntervalMs (0);
    kelto.getPatchMemory().setAnswerDelayMs (0);
    std::vector<double> without, with;
    for (int run = 0; run < 5; ++run)
    {
        archive::recorder::stop();
        without.push_back (dumpAllMs (kelto, scratch.getChildFile ("plain" + juce::String (run))));
        archive::recorder::use (scratch.getChildFile ("recording.sqlite"));
        with.push_back (dumpAllMs (kelto, scratch.getChildFile ("recorded" + juce::String (run))));
    }
    archive::recorder::stop();
    std::sort (without.begin(), without.end());
    std::sort (with.begin(), with.end());
    const auto plain = without[2], recorded = with[2];
    std::printf ("recording  Dump All without %.1f ms, with %.1f ms: +%.1f %% on a zero-delay Kelto\n", plain, recorded,
                 100.0 * (recorded - plain) / plain);
    // The Kelto sends 384 dumps of 295 bytes at 3,125 bytes/s.
    const double keltoMs = 384.0 * 295.0 / 3125.0 * 1000.0;
    std::printf ("recording  +%.1f ms against a Dump All at MIDI speed (%.0f ms): %.2f %% (aim: under 5 %%)\n",
                 recorded - plain, keltoMs, 100.0 * (recorded - plain) / keltoMs);

    if (std::getenv ("KELTO_BENCH_KEEP") != nullptr)
        std::printf ("kept: %s\n", scratch.getFullPathName().toRawUTF8());
    else
        scratch.deleteRecursively();
    return 0;
}
