/*
 * Turns patch dumps from a folder or a bank file into a Plan for sending, and loads and saves such
 * dumps as a map from place to dump. scan(), planFor() and scanAny() only record problems in the
 * Plan; refusal() turns them into the text that stops the work, so it has to be asked before
 * plan.patches is used. The two halves lean on each other: loadFolder() goes through scan() and
 * refusal(), while scan() uses bankFile::load() to recognise a bank file lying among single dumps.
 * Reading from either source, a dump gets in only when dumpRules::check() passes.
 */
#include "patch/DumpFiles.h"

#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"

#include <algorithm>
#include <map>

namespace
{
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
juce::String shownFolder (const dumpFiles::Plan& plan)
{
    // The File's own path is used only when the given bytes are valid UTF-8 or there are none.
    // Otherwise the raw bytes are shown, put after the working directory when they do not start
    // with '/'.
    const auto& path = plan.folderPath;
    if (path.empty() || juce::CharPointer_UTF8::isValidString (path.data(), (int) path.size()))
        return kelto::printable (plan.folder.getFullPathName());
    if (path.front() == '/')
        return kelto::printablePath (path);
    return kelto::printablePath (kelto::files::childPath (kelto::files::nativePath (juce::File::getCurrentWorkingDirectory()), path));
}
// A sentence's start where it goes on after a colon: "is refused: it does not begin…".
juce::String lowerFirst (const juce::String& sentence)
{
    return sentence.substring (0, 1).toLowerCase() + sentence.substring (1);
}
} // namespace

namespace dumpFiles
{
// Sorts the folder's files into patches, bank files, unreadable and skipped, one list for each
// file. A bad file does not end the scan; only a folder that cannot be listed does.
Plan scan (const kelto::files::Path& given)
{
    const std::string& folderPath = given;
    Plan plan;
    plan.folderPath = folderPath;
    plan.folder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (folderPath.data(), (int) folderPath.size()));

    // A folder that cannot be listed would look empty.
    plan.folderProblem = kelto::files::whyNotListable (folderPath);
    if (plan.folderProblem.isNotEmpty())
        return plan;

    // File names by place, kept only to find the places that more than one file claims.
    std::map<int, juce::StringArray> byPlace;

    for (const auto& name : kelto::files::fileNamesIn (folderPath))
    {
        Item item;
        item.path = kelto::files::childPath (folderPath, name);
        item.file = plan.folder.getChildFile (juce::String::fromUTF8 (name.data(), (int) name.size()));
        const auto shown = kelto::printablePath (name);
        // The name needs something before the extension: "a.syx" passes, ".syx" alone does not. A
        // file without the extension is never opened and ends up among the skipped.
        const bool syx = name.size() > 4 && juce::String (name.substr (name.size() - 4)).equalsIgnoreCase (".syx");
        const int status = syx ? item.patch.loadFromFile (item.path) : patchNotADump;
        // A bank file (the library saves one) is too large for a single dump
        // or holds more than one: said as what it is.
        if (syx && (status != patchLoaded))
            if (const auto bank = bankFile::load (item.path); bank.ok() && bank.dumps.size() > 1)
            {
                plan.bankFiles.add (shown + " (" + juce::String ((int) bank.dumps.size()) + " patches)");
                continue;
            }
        // The reason is looked up after the failed load, so by then there may be none to find; the
        // plain word "unreadable" stands in for it.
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
        // The place is read from the item here, before the next line moves the item away.
        byPlace[item.place()].add (shown);
        plan.patches.push_back (std::move (item));
    }

    // Sends go out in order of place. Being stable, the sort leaves files for the same place in
    // the order they were listed.
    std::stable_sort (plan.patches.begin(), plan.patches.end(),
                      [] (const Item& a, const Item& b) { return a.place() < b.place(); });

    // Clashing files stay in plan.patches as well; it is refusal() that keeps them from being
    // sent.
    for (const auto& [place, names] : byPlace)
        if (names.size() > 1)
            plan.clashes.push_back ({ kelto::Place::textOf (place), names });

    return plan;
}

// Builds the same kind of Plan from dumps already in memory. There are no file names here, so a
// dump that fails is listed under the text of its key.
Plan planFor (const std::map<int, juce::MemoryBlock>& dumps, const juce::File& source)
{
    Plan plan;
    plan.folder = source;
    plan.folderPath = source == juce::File() ? std::string() : kelto::files::nativePath (source);
    for (const auto& [place, dump] : dumps)
    {
        Item item;
        if (item.patch.parseDump (dump) != patchLoaded || ! isSingleDump (item.patch.message))
        {
            plan.skipped.add (kelto::Place::textOf (place));
            continue;
        }
        const auto body = item.patch.getSendBody();
        item.framed = juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize());
        plan.patches.push_back (std::move (item));
    }
    // The map is ordered by its keys, but place() comes from the item itself, so the order is made
    // again from that.
    std::stable_sort (plan.patches.begin(), plan.patches.end(),
                      [] (const Item& a, const Item& b) { return a.place() < b.place(); });
    return plan;
}

Plan scanAny (const kelto::files::Path& given)
{
    const std::string& path = given;
    // A folder, or nothing there, is scanned as a folder (which says what is
    // wrong with it); anything else is read as a bank file, which refuses what
    // is not a regular file.
    if (kelto::files::isFolderPath (path) || ! kelto::files::pathExists (path))
        return scan (path);

    const auto bank = bankFile::load (path);
    auto plan = planFor (bank.dumps, juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.data(), (int) path.size())));
    // Puts back the path's bytes as given, in place of those planFor() derived from the File, so
    // that shownFolder() can show a name that is not UTF-8.
    plan.folderPath = path;
    // Empty when the file was good. When it was not, bank.dumps is empty too, and refusal() looks
    // at this problem first, before it would report that there are no patches.
    plan.fileProblem = bank.error;
    return plan;
}

// An empty result means the plan may go ahead. Skipped, unreadable and bank files do not refuse a
// plan that still has patches; they are named here only when nothing is left to send. The folder's
// problem is tested before the empty patch list, because a folder that could not be listed has no
// patches either.
juce::String refusal (const Plan& plan)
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

juce::String bankFilesLeftOut (const Plan& plan)
{
    if (plan.bankFiles.isEmpty())
        return {};
    return "Left out, a bank file (restore it on its own): " + joined (plan.bankFiles) + "\n";
}
} // namespace dumpFiles

namespace bankFile
{
// All or nothing: the first fault clears the dumps read so far, so a caller never gets part of a
// bank. Dumps may stand in any order, as the map sorts them by place.
Read parse (const juce::MemoryBlock& bytes)
{
    Read read;
    const auto* d = static_cast<const juce::uint8*> (bytes.getData());
    const size_t n = bytes.getSize();
    if (n == 0)
    {
        read.error = "The file is empty: no patch dumps in it.";
        return read;
    }

    size_t at = 0;
    int index = 0;
    while (at < n)
    {
        ++index;
        // Offsets count from 0. A line feed after a single 10-byte dump is refused as byte 10
        // (0xA).
        if (d[at] != 0xF0)
        {
            read.error = "Byte " + juce::String ((juce::int64) at) + " (0x" + juce::String::toHexString ((int) d[at]).toUpperCase()
                         + ") does not begin a patch dump: a bank file holds whole patch dumps and nothing else.";
            read.dumps.clear();
            return read;
        }
        // Stops at the next F0 as well, so a dump without its F7 does not swallow the one after it
        // and the fault is reported for the right dump.
        size_t end = at + 1;
        while (end < n && d[end] != 0xF7 && d[end] != 0xF0)
            ++end;
        const bool whole = end < n && d[end] == 0xF7;
        // The F7 belongs to the dump: starting at 0 with F7 at 9, the size is 10 and the next dump
        // begins at 10.
        const size_t size = whole ? end - at + 1 : end - at;
        juce::MemoryBlock dump (d + at, size);

        juce::String fault;
        if (! whole)
            fault = "it has no end byte (F7): the dump is cut short";
        else if (const auto check = dumpRules::check (dump); ! check.ok())
            fault = lowerFirst (check.reason.trimCharactersAtEnd ("."));
        if (fault.isNotEmpty())
        {
            read.error = "Dump " + juce::String (index) + " (at byte " + juce::String ((juce::int64) at) + ") is refused: " + fault + ".";
            read.dumps.clear();
            return read;
        }

        patchData p;
        p.parseDump (dump); // a dump that passed the check above
        const int place = kelto::Place { p.bank, p.slot }.index();
        // A second dump for a place is an error and not an overwrite, since nothing tells which of
        // the two is wanted.
        if (read.dumps.count (place) != 0)
        {
            read.error = "Dump " + juce::String (index) + " (at byte " + juce::String ((juce::int64) at) + ") is a second dump for "
                         + kelto::Place::textOf (place) + ".";
            read.dumps.clear();
            return read;
        }
        // The dump is moved out here; the step to the next one uses the size taken earlier.
        read.dumps[place] = std::move (dump);
        at += size;
    }
    return read;
}

Read load (const kelto::files::Path& given)
{
    const std::string& path = given;
    const auto slash = path.find_last_of ("/\\");
    const auto shown = kelto::printablePath (slash == std::string::npos ? path : path.substr (slash + 1));
    juce::MemoryBlock bytes;
    // A whole memory with room to spare.
    constexpr size_t kMaxBankBytes = (size_t) kelto::Place::kBanks * kelto::files::kMaxPatchFileBytes;
    if (const auto r = kelto::files::readRegularFile (path, kMaxBankBytes, bytes); r.failed())
    {
        Read read;
        read.error = shown + " " + r.getErrorMessage();
        return read;
    }
    // A fault in the contents is told with the file's name in front, as parse() knows only bytes.
    auto read = parse (bytes);
    if (! read.ok())
        read.error = shown + ": " + read.error;
    return read;
}

// The map runs in order of place, so the dumps are written in that order whatever order they came
// in. An empty map gives an empty block, which parse() refuses.
juce::MemoryBlock make (const std::map<int, juce::MemoryBlock>& dumps)
{
    juce::MemoryBlock out;
    for (const auto& [place, dump] : dumps)
        out.append (dump.getData(), dump.getSize());
    return out;
}

juce::Result save (const juce::File& file, const std::map<int, juce::MemoryBlock>& dumps)
{
    return kelto::files::writeFileSafely (file, make (dumps));
}

Read loadFolder (const kelto::files::Path& given)
{
    const std::string& folderPath = given;
    Read read;
    const auto plan = dumpFiles::scan (folderPath);
    // The refusal ends in line breaks meant for a console, hence the trim. Past this point no two
    // items share a place, so the loop below overwrites nothing.
    if (const auto refused = dumpFiles::refusal (plan); refused.isNotEmpty())
    {
        read.error = refused.trim();
        return read;
    }
    for (const auto& item : plan.patches)
        read.dumps[item.place()] = item.patch.message;
    read.notADump = plan.skipped;
    read.unreadable = plan.unreadable;
    return read;
}

// Writes one file for each dump, named by the patch itself, which is why each is parsed first. It
// stops at the first failure and leaves the files already written where they are.
juce::Result saveFolder (const juce::File& folder, const std::map<int, juce::MemoryBlock>& dumps)
{
    if (const auto made = kelto::files::makeFolder (folder); made.failed())
        return made;
    for (const auto& [place, dump] : dumps)
    {
        patchData p;
        if (p.parseDump (dump) != patchLoaded)
            return juce::Result::fail (kelto::Place::textOf (place) + " holds no patch dump");
        if (const auto written = p.writeToFile (folder.getChildFile (p.getFileName())); written.failed())
            return written;
    }
    return juce::Result::ok();
}

juce::Result saveAny (const juce::File& bankFileOrFolder, const std::map<int, juce::MemoryBlock>& dumps)
{
    // A folder that exists is used as a folder even when its name ends in .syx; a path without
    // that extension is taken as a folder, there or not.
    return bankFileOrFolder.hasFileExtension ("syx") && ! bankFileOrFolder.isDirectory() ? save (bankFileOrFolder, dumps)
                                                                                         : saveFolder (bankFileOrFolder, dumps);
}

Read loadAny (const kelto::files::Path& given)
{
    const std::string& folderOrFilePath = given;
    // Goes by what is on the disk, not by the extension. Unlike scanAny(), a path with nothing
    // there is tried as a bank file.
    return kelto::files::isFolderPath (folderOrFilePath) ? loadFolder (folderOrFilePath) : load (folderOrFilePath);
}
} // namespace bankFile
