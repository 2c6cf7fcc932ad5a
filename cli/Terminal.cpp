#include "cli/Terminal.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <iostream>
#if defined(_WIN32)
 #include <io.h>
#else
 #include <unistd.h>
#endif

namespace
{
bool jsonMode = false;
juce::DynamicObject::Ptr jsonObject;
} // namespace

void say (const juce::String& text)
{
    (jsonMode ? std::cerr : std::cout) << text.trimEnd() << '\n' << std::flush;
}

void jsonResult::enable()
{
    jsonMode = true;
    jsonObject = new juce::DynamicObject();
}

bool jsonResult::enabled() { return jsonMode; }

void jsonResult::set (const juce::Identifier& key, const juce::var& value)
{
    if (jsonObject != nullptr)
        jsonObject->setProperty (key, value);
}

void jsonResult::print (int code, const std::string& message)
{
    if (jsonObject == nullptr)
        return;
    jsonObject->setProperty ("exitCode", code);
    if (! message.empty() || ! jsonObject->hasProperty ("result"))
        jsonObject->setProperty ("result", juce::String::fromUTF8 (message.data(), (int) message.size()).trim());
    std::cout << juce::JSON::toString (juce::var (jsonObject.get()), true) << '\n' << std::flush;
    jsonObject = nullptr;
}

juce::var jsonResult::list (const juce::StringArray& items)
{
    juce::Array<juce::var> values;
    for (const auto& item : items)
        values.add (item);
    return values;
}

std::string str (const juce::String& text)
{
    return text.toStdString();
}

void printJson (juce::DynamicObject* object)
{
    std::cout << juce::JSON::toString (juce::var (object), true) << '\n';
}

juce::var orNull (bool present, juce::var value)
{
    return present ? value : juce::var();
}

std::string jsonString (const juce::String& text)
{
    std::string out = "\"";
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += (char) c;
        }
        else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) // the C0 and C1 controls, as Printable takes them
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04X", (unsigned) c);
            out += escaped;
        }
        else
        {
            out += juce::String::charToString (c).toStdString();
        }
    }
    return out + "\"";
}

//==============================================================================
namespace
{
std::atomic<bool> interruptFlag { false };

extern "C" void onInterrupt (int)
{
    interruptFlag = true;
}
} // namespace

void interrupt::install()
{
#if defined(_WIN32)
    // Windows has no sigaction; its C runtime delivers Ctrl+C as SIGINT on a
    // thread of its own, which only sets the flag.
    std::signal (SIGINT, onInterrupt);
#else
    // SIGTERM (kill, a shutdown) and SIGHUP (the terminal closed) stop a command
    // the way Ctrl-C does: at the next message or report boundary, saying what
    // state the Kelto is left in, never in the middle of one.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset (&action.sa_mask);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signal, &action, nullptr);

    // A closed stdout (a pager quit, "| head") must not kill a transfer half
    // way: the Kelto would be left in update mode or with voice cards that got
    // no end message. With SIGPIPE ignored a write to it fails with EPIPE and
    // the output is lost, while the transfer runs to its end and the exit
    // code says how it went.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    sigaction (SIGPIPE, &ignore, nullptr);
    // Likewise a file-size limit (ulimit -f): by default the write that passes
    // it kills the process, leaving a temporary file and no word. Ignored, the
    // write fails with EFBIG, which the safe write reports, removing its
    // temporary file and keeping the old one.
    sigaction (SIGXFSZ, &ignore, nullptr);
#endif
}

bool interrupt::requested()
{
    return interruptFlag.load();
}

bool sleepUnlessInterrupted (int ms)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    for (;;)
    {
        if (interrupt::requested())
            return true;
        const double left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return false;
        juce::Thread::sleep ((int) juce::jmin (20.0, std::ceil (left)));
    }
}

//==============================================================================
ProgressLine::ProgressLine (uint32_t t, bool isTerminal, const char* countedUnit)
    : total (t), terminal (isTerminal), startMs (juce::Time::getMillisecondCounterHiRes()), unit (countedUnit)
{
}

ProgressLine::~ProgressLine()
{
    finish();
}

bool ProgressLine::stdoutIsTerminal()
{
#if defined(_WIN32)
    return _isatty (_fileno (stdout)) != 0;
#else
    return isatty (STDOUT_FILENO) == 1;
#endif
}

std::string ProgressLine::formatDuration (double seconds)
{
    const auto whole = (long) std::llround (juce::jmax (0.0, seconds));
    char text[32];
    std::snprintf (text, sizeof (text), "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

void ProgressLine::update (uint32_t done)
{
    // stdout holds the JSON object alone.
    if (jsonResult::enabled())
        return;

    const double fraction = total == 0 ? 1.0 : (double) done / (double) total;
    const int percent = (int) (fraction * 100.0);

    if (! terminal)
    {
        // One line per 10%, and none twice.
        const int tenth = percent / 10;
        if (tenth == lastTenth)
            return;
        lastTenth = tenth;
        std::printf ("%3d%% (%u of %u %s)\n", percent, done, total, unit);
        std::fflush (stdout);
        return;
    }

    const double elapsed = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
    const std::string left = done == 0 ? "--:--" : formatDuration (elapsed / fraction - elapsed);
    std::printf ("\r%3d%%  %u/%u %s  %s elapsed  %s left \x1b[K", percent, done, total, unit,
                 formatDuration (elapsed).c_str(), left.c_str());
    std::fflush (stdout);
    lineOpen = true;
    lastPercent = percent;
}

void ProgressLine::finish()
{
    if (lineOpen)
    {
        std::printf ("\n");
        std::fflush (stdout);
        lineOpen = false;
    }
}

std::unique_ptr<kelto::SleepInhibitor::Hold> keepAwake (const juce::String& job)
{
    static const auto inhibitor = kelto::makeSystemSleepInhibitor();
    auto taken = inhibitor->keepAwake (job);
    if (taken.hold == nullptr)
        std::cerr << "keltoutil: note: the computer could not be kept from going to sleep during " << job << ": "
                  << taken.failure << ". Keep it awake until this ends." << std::endl;
    return std::move (taken.hold);
}
