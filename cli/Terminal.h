#pragma once

#include "platform/SleepInhibitor.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <string>

// What keltoutil writes to the terminal: console texts, JSON, the progress of a
// transfer; and what it hears from it: Ctrl-C.

// Console texts end in their own line breaks; on a terminal a trailing blank
// line only wastes space.
void say (const juce::String& text);

std::string str (const juce::String& text);

// Asks the system not to suspend while `job` runs, until the hold goes; when it
// cannot be asked, stderr says so and the work goes on.
std::unique_ptr<kelto::SleepInhibitor::Hold> keepAwake (const juce::String& job);

// One JSON object on stdout; orNull gives a property that only some results have.
void printJson (juce::DynamicObject* object);
juce::var orNull (bool present, juce::var value);
// A text as a JSON string, quotes included. Every control character is
// written as \u00XX (JUCE's writer gives \a, which JSON does not have).
std::string jsonString (const juce::String& text);

// --json of a command that reports a result (patch get, send, restore, diff):
// stdout gets one JSON object at the end, whatever the ending, with the exit
// code and the result's text beside the command's own keys; what the command
// says meanwhile goes to stderr.
namespace jsonResult
{
void enable();
bool enabled();
void set (const juce::Identifier& key, const juce::var& value);
juce::var list (const juce::StringArray& items);
// Prints the object: "exitCode", and "result" (the message given, or the one
// set before when none is given). Once; nothing when not enabled.
void print (int exitCode, const std::string& message);
} // namespace jsonResult

// Ctrl-C: the first one is only noted; commands look at it at their next
// message or report boundary and stop there.
namespace interrupt
{
void install();
bool requested();
} // namespace interrupt

// Sleeps up to ms, in short steps, returning early on Ctrl-C. True when interrupted.
bool sleepUnlessInterrupted (int ms);

// Progress of a transfer on stdout: on a terminal one line rewritten in place
// (percentage, blocks done of all, elapsed, time left); otherwise one plain line
// each time another 10% is done.
class ProgressLine
{
public:
    // unit names what is counted: "blocks", "patches".
    ProgressLine (uint32_t total, bool isTerminal, const char* unit = "blocks");
    ~ProgressLine();

    void update (uint32_t done);
    // Ends the rewritten line so that what follows starts on a line of its own.
    void finish();

    static bool stdoutIsTerminal();
    static std::string formatDuration (double seconds); // "1:05", "12:00"

private:
    uint32_t total;
    bool terminal;
    double startMs;
    int lastTenth = -1;
    int lastPercent = -1;
    const char* unit;
    bool lineOpen = false;
};
