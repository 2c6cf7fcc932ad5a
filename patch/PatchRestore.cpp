#include "patch/PatchRestore.h"

#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"
#include "patch/PatchLibrary.h"

#include <algorithm>
#include <map>

namespace
{
bool sameBytes (const juce::MidiMessage& a, const juce::MemoryBlock& b)
{
    return (size_t) a.getRawDataSize() == b.getSize() && std::memcmp (a.getRawData(), b.getData(), b.getSize()) == 0;
}

// Exactly one patch dump that can go out as one System Exclusive message (a
// 0xF7 or a status byte inside it would split it on the wire), of the length
// the Kelto stores: it refuses any other without a word.
bool isSingleDump (const juce::MemoryBlock& message)
{
    return dumpRules::check (message).ok();
}

juce::String joined (const juce::StringArray& items) { return items.joinIntoString (", "); }

// The folder as the messages name it: its full path, with bytes that are not
// UTF-8 (and control characters) written as \xNN.
juce::String shownFolder (const PatchRestore::Plan& plan)
{
    const auto& path = plan.folderPath;
    if (path.empty() || juce::CharPointer_UTF8::isValidString (path.data(), (int) path.size()))
        return kelto::printable (plan.folder.getFullPathName());
    if (path.front() == '/')
        return kelto::printablePath (path);
    return kelto::printablePath (kelto::files::childPath (kelto::files::nativePath (juce::File::getCurrentWorkingDirectory()), path));
}
juce::String bankFilesLeftOut (const PatchRestore::Plan& plan)
{
    if (plan.bankFiles.isEmpty())
        return {};
    return "Left out, a bank file (restore it on its own): " + joined (plan.bankFiles) + "\n";
}
} // namespace

//==============================================================================
PatchRestore::Plan PatchRestore::scan (const juce::File& folder)
{
    return scan (kelto::files::nativePath (folder));
}

PatchRestore::Plan PatchRestore::scan (const std::string& folderPath)
{
    Plan plan;
    plan.folderPath = folderPath;
    plan.folder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (folderPath.data(), (int) folderPath.size()));

    // A folder that cannot be listed would look empty.
    plan.folderProblem = kelto::files::whyNotListable (folderPath);
    if (plan.folderProblem.isNotEmpty())
        return plan;

    std::map<int, juce::StringArray> byPlace;

    for (const auto& name : kelto::files::fileNamesIn (folderPath))
    {
        Item item;
        item.path = kelto::files::childPath (folderPath, name);
        item.file = plan.folder.getChildFile (juce::String::fromUTF8 (name.data(), (int) name.size()));
        const auto shown = kelto::printablePath (name);
        const bool syx = name.size() > 4 && juce::String (name.substr (name.size() - 4)).equalsIgnoreCase (".syx");
        const int status = syx ? item.patch.loadFromPath (item.path) : patchNotADump;
        // A bank file (the library saves one) is too large for a single dump
        // or holds more than one: said as what it is.
        if (syx && (status != patchLoaded))
            if (const auto bank = bankFile::load (item.path); bank.ok() && bank.dumps.size() > 1)
            {
                plan.bankFiles.add (shown + " (" + juce::String ((int) bank.dumps.size()) + " patches)");
                continue;
            }
        if (status == patchCannotRead)
        {
            const auto why = kelto::files::whyNotReadable (item.path, kelto::files::kMaxPatchFileBytes);
            plan.unreadable.add (shown + " (" + (why.isNotEmpty() ? why : juce::String ("unreadable")) + ")");
            continue;
        }
        if (status != patchLoaded || ! isSingleDump (item.patch.message))
        {
            plan.skipped.add (shown);
            continue;
        }

        const auto body = item.patch.getSendBody();
        item.framed = juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize());
        byPlace[item.place()].add (shown);
        plan.patches.push_back (std::move (item));
    }

    std::stable_sort (plan.patches.begin(), plan.patches.end(),
                      [] (const Item& a, const Item& b) { return a.place() < b.place(); });

    for (const auto& [place, names] : byPlace)
        if (names.size() > 1)
            plan.clashes.push_back ({ bankText (place / 64) + slotText (place % 64), names });

    return plan;
}

PatchRestore::Plan PatchRestore::planFor (const std::map<int, juce::MemoryBlock>& dumps, const juce::File& source)
{
    Plan plan;
    plan.folder = source;
    plan.folderPath = source == juce::File() ? std::string() : kelto::files::nativePath (source);
    for (const auto& [place, dump] : dumps)
    {
        Item item;
        if (item.patch.parseDump (dump) != patchLoaded || ! isSingleDump (item.patch.message))
        {
            plan.skipped.add (bankText (place / 64) + slotText (place % 64));
            continue;
        }
        const auto body = item.patch.getSendBody();
        item.framed = juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize());
        plan.patches.push_back (std::move (item));
    }
    std::stable_sort (plan.patches.begin(), plan.patches.end(),
                      [] (const Item& a, const Item& b) { return a.place() < b.place(); });
    return plan;
}

PatchRestore::Plan PatchRestore::scanAny (const juce::File& folderOrBankFile)
{
    return scanAny (kelto::files::nativePath (folderOrBankFile));
}

PatchRestore::Plan PatchRestore::scanAny (const std::string& path)
{
    // A folder, or nothing there, is scanned as a folder (which says what is
    // wrong with it); anything else is read as a bank file, which refuses what
    // is not a regular file.
    if (kelto::files::isFolderPath (path) || ! kelto::files::pathExists (path))
        return scan (path);

    const auto bank = bankFile::load (path);
    auto plan = planFor (bank.dumps, juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.data(), (int) path.size())));
    plan.folderPath = path;
    plan.fileProblem = bank.error;
    return plan;
}

juce::String PatchRestore::refusal (const Plan& plan)
{
    juce::String text;

    if (plan.fileProblem.isNotEmpty())
        text << plan.fileProblem << "\nNothing was sent.\n\n";
    else if (! plan.clashes.empty())
    {
        for (const auto& clash : plan.clashes)
            text << "More than one file for " << clash.placeText << ": " << joined (clash.fileNames) << "\n";
        text << "Nothing was sent: keep one file for each bank and slot.\n\n";
    }
    else if (plan.folderProblem.isNotEmpty())
    {
        text << "The folder " << shownFolder (plan) << " " << plan.folderProblem << ".\n\n";
    }
    else if (plan.patches.empty())
    {
        text << "No patch dumps in " << shownFolder (plan) << ".\n";
        if (! plan.skipped.isEmpty())
            text << "Skipped, not a patch dump: " << joined (plan.skipped) << "\n";
        if (! plan.unreadable.isEmpty())
            text << "Skipped, unreadable: " << joined (plan.unreadable) << "\n";
        text << bankFilesLeftOut (plan) << "\n";
    }

    return text;
}

//==============================================================================
PatchRestore::PatchRestore (Plan p, Options o)
    : plan (std::move (p)), options (o), outcomes (plan.patches.size(), Outcome::pending)
{
}

PatchRestore::~PatchRestore()
{
    stopTimer();
    cancelPendingUpdate();
}

void PatchRestore::start()
{
    jassert (! started && send != nullptr);
    started = true;
    startMs = juce::Time::getMillisecondCounterHiRes();
    triggerAsyncUpdate();
}

void PatchRestore::cancel()
{
    cancelRequested = true;
}

void PatchRestore::connectionLost()
{
    if (! isRunning())
        return;
    if (awaiting)
    {
        awaiting = false;
        outcomes[(size_t) next - 1] = Outcome::noAnswer;
    }
    finish (Ending::deviceLost);
}

int PatchRestore::countOutcome (Outcome o) const
{
    return (int) std::count (outcomes.begin(), outcomes.end(), o);
}

// Each patch in its own turn of the message loop, so the window stays alive
// and a Cancel can come in between two patches.
void PatchRestore::handleAsyncUpdate()
{
    if (ending != Ending::running)
        return;

    if (cancelRequested || (stopRequested && stopRequested()))
        finish (Ending::cancelled);
    else if (next >= getTotal())
        finish (Ending::finished);
    else
        sendNext();
}

void PatchRestore::sendNext()
{
    const auto& item = plan.patches[(size_t) next];

    if (deviceConnected && ! deviceConnected())
    {
        finish (Ending::deviceLost);
        return;
    }

    if (onPatchStarting)
        onPatchStarting (next);

    // The last moment a stop can keep this patch from going out.
    if (cancelRequested || (stopRequested && stopRequested()))
    {
        finish (Ending::cancelled);
        return;
    }

    if (! send (item.framed))
    {
        finish (Ending::deviceLost);
        return;
    }

    ++next;
    ++sentCount;
    archived.record (item.patch.message, item.place(), options.archivedAs, item.file.getFullPathName());

    if (! options.verify)
    {
        settle (Outcome::notVerified);
        return;
    }

    awaiting = true;
    startTimer (options.answerTimeoutMs);

    if (! send (makePatchRequest (bankText (item.patch.bank), slotText (item.patch.slot))))
    {
        awaiting = false;
        stopTimer();
        finish (Ending::deviceLost);
    }
}

bool PatchRestore::handleSysex (const juce::MemoryBlock& message, double arrivedMs)
{
    if (! isRunning())
    {
        if (! started || ending == Ending::running || arrivedMs - finishMs > options.lateAnswerGraceMs)
            return false;

        patchData answer;
        if (answer.parseDump (message) != patchLoaded)
            return false;

        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i] == Outcome::noAnswer && plan.patches[i].patch.bank == answer.bank
                && plan.patches[i].patch.slot == answer.slot)
                return true;

        return false;
    }

    // Anything else is a stray (a late answer to an earlier request, or
    // something the Kelto sent on its own); it is taken and not shown.
    if (! awaiting)
        return true;

    const auto& item = plan.patches[(size_t) next - 1];
    patchData answer;
    if (answer.parseDump (message) != patchLoaded || answer.bank != item.patch.bank || answer.slot != item.patch.slot)
        return true;

    archived.record (message, item.place(), archive::How::readBack);
    settle (sameBytes (item.framed, message) ? Outcome::identical : Outcome::differs);
    return true;
}

void PatchRestore::timerCallback()
{
    stopTimer();
    if (! awaiting)
        return;

    if (deviceConnected && ! deviceConnected())
    {
        awaiting = false;
        outcomes[(size_t) next - 1] = Outcome::noAnswer;
        finish (Ending::deviceLost);
        return;
    }

    settle (Outcome::noAnswer);
}

void PatchRestore::settle (Outcome outcome)
{
    awaiting = false;
    stopTimer();
    outcomes[(size_t) next - 1] = outcome;
    triggerAsyncUpdate();
}

void PatchRestore::finish (Ending how)
{
    ending = how;
    finishMs = juce::Time::getMillisecondCounterHiRes();
    stopTimer();
    cancelPendingUpdate();
    if (onFinished)
        onFinished();
}

double PatchRestore::estimateSecondsLeft() const
{
    const int done = (int) (outcomes.size() - (size_t) countOutcome (Outcome::pending));
    if (done <= 0)
        return -1.0;

    const double elapsed = (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
    return elapsed / done * (getTotal() - done);
}

// The places of plan.patches[from, to) in runs: "A00-A63, B02, B05-C10".
juce::String PatchRestore::placeRanges (int from, int to) const
{
    juce::StringArray runs;
    int i = from;
    while (i < to)
    {
        int j = i;
        while (j + 1 < to && plan.patches[(size_t) j + 1].place() == plan.patches[(size_t) j].place() + 1)
            ++j;
        auto run = plan.patches[(size_t) i].placeText();
        if (j > i)
            run << "-" << plan.patches[(size_t) j].placeText();
        runs.add (run);
        i = j + 1;
    }
    return joined (runs);
}

juce::String PatchRestore::getSummary() const
{
    juce::String text;
    const int total = getTotal();

    if (ending == Ending::cancelled)
        text << options.jobName << " cancelled after " << sentCount << " of " << total << " patches.\n";
    else if (ending == Ending::deviceLost)
        text << options.jobName << " stopped: the Kelto was disconnected after " << sentCount << " of " << total << " patches.\n";

    if (options.verify)
        text << sentCount << " restored, " << countOutcome (Outcome::identical) << " identical.\n";
    else
        text << sentCount << " sent, not read back.\n";

    auto listOutcome = [this] (Outcome o)
    {
        juce::StringArray items;
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i] == o)
                items.add (plan.patches[i].describe());
        return items;
    };

    if (const auto differs = listOutcome (Outcome::differs); ! differs.isEmpty())
        text << "Read back different: " << joined (differs) << "\n";
    if (const auto late = listOutcome (Outcome::noAnswer); ! late.isEmpty())
        text << "No answer in time: " << joined (late) << "\n";

    if (ending != Ending::finished)
    {
        if (sentCount > 0)
            text << "Sent: " << placeRanges (0, sentCount) << "\n";
        if (sentCount < total)
            text << "Not sent: " << placeRanges (sentCount, total) << "\n";
    }

    if (! plan.skipped.isEmpty())
        text << "Skipped, not a patch dump: " << joined (plan.skipped) << "\n";
    if (! plan.unreadable.isEmpty())
        text << "Skipped, unreadable: " << joined (plan.unreadable) << "\n";
    text << bankFilesLeftOut (plan);

    return text + "\n";
}
