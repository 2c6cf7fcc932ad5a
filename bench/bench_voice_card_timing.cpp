// The pace of a voice-card update as the emulated Kelto sees it: a 20-block
// image opened and sent through the firmware page, with the real updater
// thread, progress window and message loop. The Kelto time-stamps when each
// message begins and ends on the wire (DIN MIDI speed). Prints the smallest and
// largest pause between the end of one message and the start of the next, and
// the whole stream's time against 500 ms x (blocks + 1) plus the wire time.
// Goals: no pause under 500 ms, none over 520 ms, total within 1.03x.
//
// Needs a display for the progress window (DISPLAY=:99 under Xvfb).
// Usage: bench_voice_card_timing [runs]
#include "../tests/support/HexText.h"
#include "emulator/EmulatedKelto.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/GUI.h"
#include "BenchSupport.h"

#include <cstdio>
#include <dlfcn.h>

namespace
{
constexpr int kBlocks = 20;
constexpr int kBlockSize = 64;

// Voice-card firmware of exactly kBlocks blocks, its header at address 0.
std::vector<uint8_t> makeImage()
{
    const uint32_t size = kBlocks * kBlockSize;
    std::vector<uint8_t> b { 'K', 'e', 'l', 't', 'o', 'V', 'o', 'x', 1, 0, 0, 0, 0,
                             (uint8_t) (size & 0xFF), (uint8_t) (size >> 8), 0, 0, kBlockSize, 0 };
    juce::Random random (42);
    while (b.size() < size)
        b.push_back ((uint8_t) random.nextInt (256));
    return b;
}

// Not being a JUCE application, this program gets no X error handler of JUCE's, and on a bare
// X server (no window manager) the progress window's first property query would end it. JUCE
// loads Xlib at run time; so does this.
void ignoreXErrors()
{
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);
    if (auto* xlib = dlopen ("libX11.so.6", RTLD_LAZY))
        if (auto set = reinterpret_cast<SetHandler> (dlsym (xlib, "XSetErrorHandler")))
            set ([] (void*, void*) { return 0; });
}

bool runOnce (int run)
{
    kelto::emu::EmulatedKelto kelto;
    kelto::bench::FixedDialogs dialogs;
    dialogs.file = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kelto-bench-vc", ".hex", false);
    const auto image = makeImage();
    dialogs.file.replaceWithText (kelto::test::toHex (image));

    GUI gui ({ kelto, kelto, dialogs });
    auto& page = gui.getFirmwarePage();
    page.loadFirmwareFile();
    if (! page.isVoiceCardImageLoaded() || ! gui.hasMidiOutput())
    {
        std::printf ("setup failed: %s\n", gui.getConsole().getText().toRawUTF8());
        return false;
    }

    page.updateFirmware();
    while (gui.updateInProgress)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    dialogs.file.deleteFile();

    const auto s = kelto.getVoiceCard().getLastStream();
    const int bytesOnWire = 7 + s.blocks * (2 * s.blockSize + 9) + 8; // begin, data, end
    const double wireMs = kelto::emu::EmulatedKelto::wireTimeMs (kelto.getWireSpeed(), bytesOnWire);
    const double ideal = kelto::emu::VoiceCardReceiver::kMinGapMs * (s.blocks + 1) + wireMs;
    const double ratio = s.totalMs / ideal;
    const bool intact = s.image.size() >= image.size() && std::equal (image.begin(), image.end(), s.image.begin());

    std::printf ("run %d: %d blocks of %d bytes, %d messages, image %s, %d violations\n", run, s.blocks, s.blockSize,
                 s.messages, intact ? "intact" : "CORRUPT", s.violations.size());
    std::printf ("  pause from the end of one message to the start of the next: min %.3f ms, max %.3f ms\n", s.minGapMs,
                 s.maxGapMs);
    std::printf ("  total %.1f ms / (500 ms x %d + %.1f ms on the wire) = %.4f\n", s.totalMs, s.blocks + 1, wireMs, ratio);

    const bool ok = s.blocks == kBlocks && intact && s.violations.isEmpty() && s.minGapMs >= 500.0 && s.maxGapMs <= 520.0
                    && ratio <= 1.03;
    std::printf ("  goals (min >= 500, max <= 520, total <= 1.03x): %s\n", ok ? "met" : "MISSED");
    return ok;
}
} // namespace

int main (int argc, char** argv)
{
    const int runs = argc > 1 ? juce::jmax (1, std::atoi (argv[1])) : 1;
    ignoreXErrors();
    juce::ScopedJuceInitialiser_GUI juce;

    bool allMet = true;
    for (int run = 1; run <= runs; ++run)
        allMet = runOnce (run) && allMet;

    juce::DeletedAtShutdown::deleteAll();
    return allMet ? 0 : 1;
}
