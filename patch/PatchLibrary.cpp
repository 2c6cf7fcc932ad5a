#include "patch/PatchLibrary.h"

#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"
#include "patch/PatchRestore.h"

namespace
{
bool same (const juce::MemoryBlock& a, const juce::MemoryBlock& b) { return a == b; }

std::optional<patchData> decoded (const juce::MemoryBlock& dump)
{
    if (! dumpRules::checkForm (dump).ok())
        return std::nullopt;
    patchData p;
    if (p.parseDump (dump) != patchLoaded)
        return std::nullopt;
    return p;
}

// A sentence's start where it goes on after a colon: "is refused: it does not begin…".
juce::String lowerFirst (const juce::String& sentence)
{
    return sentence.substring (0, 1).toLowerCase() + sentence.substring (1);
}

void say (juce::String* why, const juce::String& text)
{
    if (why != nullptr)
        *why = text;
}
} // namespace

//==============================================================================
juce::String PatchLibrary::placeText (int place) { return bankText (place / 64) + slotText (place % 64); }

std::optional<int> PatchLibrary::placeOf (const juce::String& text)
{
    const auto t = text.trim().toUpperCase();
    if (t.length() < 2 || t[0] < 'A' || t[0] > 'F' || ! t.substring (1).containsOnly ("0123456789"))
        return std::nullopt;
    const int slot = t.substring (1).getIntValue();
    if (t.length() > 3 || slot > 63)
        return std::nullopt;
    return (t[0] - 'A') * 64 + slot;
}

juce::MemoryBlock PatchLibrary::readdressed (const juce::MemoryBlock& dump, int place)
{
    patchData p;
    if (p.parseDump (dump) != patchLoaded)
        return dump;
    p.writeBankByte (bankText (place / 64));
    p.writeSlotByte (place % 64);
    return p.message;
}

juce::String PatchLibrary::nameOf (const juce::MemoryBlock& dump)
{
    const auto p = decoded (dump);
    return p.has_value() ? p->name.trimEnd() : juce::String();
}

std::optional<int> PatchLibrary::placeOfDump (const juce::MemoryBlock& dump)
{
    const auto p = decoded (dump);
    if (! p.has_value())
        return std::nullopt;
    return p->bank * 64 + p->slot;
}

namespace
{
// A name as a list shows it: a blank one is said to be blank.
juce::String shownOrBlank (const juce::String& name) { return name.isNotEmpty() ? name : juce::String ("(no name)"); }
} // namespace

juce::String PatchLibrary::Overwrite::describe() const
{
    return placeText (place) + " " + (oldRead ? shownOrBlank (oldName) : juce::String ("(not read)")) + " \xe2\x86\x92 "
           + shownOrBlank (newName);
}

juce::String PatchLibrary::overwriteQuestion()
{
    return juce::String::fromUTF8 ("Places overwritten on the Kelto\n(old name \xe2\x86\x92 new name);\n"
                                   "the old patches are backed up first.");
}

juce::String PatchLibrary::Difference::describe (const juce::String& otherSource) const
{
    if (! read)
        return placeText (place) + ": not read from the Kelto";
    auto text = placeText (place) + ": the Kelto has \"" + keltoName + "\", " + otherSource + " \"" + otherName + "\"";
    if (keltoName == otherName)
        text << " (same name, other bytes from byte " << firstByte << " on)";
    return text;
}

//==============================================================================
bool PatchLibrary::setFromKelto (const juce::MemoryBlock& dump)
{
    // Decoded once: Read All brings 384 of these in a burst.
    const auto p = decoded (dump);
    if (! p.has_value())
        return false;
    const int place = p->bank * 64 + p->slot;
    if (! validPlace (place))
        return false;
    kelto[place] = dump;
    // An edit that now matches the Kelto is no longer pending.
    const auto it = pending.find (place);
    if (it != pending.end() && same (it->second, dump))
        pending.erase (it);
    keltoNames[place] = p->name.trimEnd();
    const auto* d = shown (place);
    shownNames[place] = d == onKelto (place) ? keltoNames[place] : nameOf (*d);
    return true;
}

void PatchLibrary::forgetKelto()
{
    kelto.clear();
    for (int p = 0; p < kPlaces; ++p)
        nameChanged (p);
}

void PatchLibrary::forgetKelto (int place)
{
    if (! validPlace (place))
        return;
    kelto.erase (place);
    nameChanged (place);
}

void PatchLibrary::nameChanged (int place)
{
    const auto* k = onKelto (place);
    keltoNames[place] = k != nullptr ? nameOf (*k) : juce::String();
    const auto* d = shown (place);
    shownNames[place] = d == k ? keltoNames[place] : d != nullptr ? nameOf (*d) : juce::String();
}

PatchLibrary::State PatchLibrary::getState (int place) const
{
    if (pending.count (place) != 0)
        return State::changed;
    return isRead (place) ? State::asOnKelto : State::notRead;
}

const juce::MemoryBlock* PatchLibrary::shown (int place) const
{
    if (auto it = pending.find (place); it != pending.end())
        return &it->second;
    return onKelto (place);
}

const juce::MemoryBlock* PatchLibrary::onKelto (int place) const
{
    auto it = kelto.find (place);
    return it != kelto.end() ? &it->second : nullptr;
}

juce::String PatchLibrary::shownName (int place) const { return validPlace (place) ? shownNames[place] : juce::String(); }

juce::String PatchLibrary::keltoName (int place) const { return validPlace (place) ? keltoNames[place] : juce::String(); }

void PatchLibrary::setPending (int place, juce::MemoryBlock dump)
{
    if (const auto* k = onKelto (place); k != nullptr && same (*k, dump))
        pending.erase (place);
    else
        pending[place] = std::move (dump);
    nameChanged (place);
}

bool PatchLibrary::rename (int place, const juce::String& newName, juce::String* why)
{
    const auto* d = validPlace (place) ? shown (place) : nullptr;
    if (d == nullptr)
    {
        say (why, placeText (place) + " has not been read: nothing to rename.");
        return false;
    }
    patchData p;
    p.parseDump (*d);
    p.writeNameBytes (dumpRules::nameAsStored (newName));
    setPending (place, p.message);
    return true;
}

bool PatchLibrary::move (int from, int to, juce::String* why)
{
    if (! validPlace (from) || ! validPlace (to) || from == to)
    {
        say (why, "Nothing to move.");
        return false;
    }
    const auto* a = shown (from);
    const auto* b = shown (to);
    if (a == nullptr || b == nullptr)
    {
        // Moving onto a place whose patch is unknown would lose that patch.
        say (why, placeText (a == nullptr ? from : to) + " has not been read: read it first.");
        return false;
    }
    auto toTarget = readdressed (*a, to);
    auto toSource = readdressed (*b, from);
    setPending (to, std::move (toTarget));
    setPending (from, std::move (toSource));
    return true;
}

bool PatchLibrary::copy (int from, int to, juce::String* why)
{
    if (! validPlace (from) || ! validPlace (to) || from == to)
    {
        say (why, "Nothing to copy.");
        return false;
    }
    const auto* a = shown (from);
    if (a == nullptr)
    {
        say (why, placeText (from) + " has not been read: nothing to copy.");
        return false;
    }
    setPending (to, readdressed (*a, to));
    return true;
}

bool PatchLibrary::put (int place, const juce::MemoryBlock& dump, juce::String* why)
{
    if (! validPlace (place) || ! decoded (dump).has_value())
    {
        say (why, "Not a patch dump for a place the Kelto has.");
        return false;
    }
    setPending (place, readdressed (dump, place));
    return true;
}

void PatchLibrary::discard (int place)
{
    pending.erase (place);
    if (validPlace (place))
        nameChanged (place);
}

void PatchLibrary::discardAll()
{
    pending.clear();
    for (int p = 0; p < kPlaces; ++p)
        nameChanged (p);
}

std::vector<PatchLibrary::Overwrite> PatchLibrary::overwrites() const
{
    std::vector<Overwrite> list;
    for (const auto& [place, dump] : pending)
        list.push_back ({ place, keltoName (place), nameOf (dump), isRead (place) });
    return list;
}

juce::String PatchLibrary::overwritesText() const
{
    juce::String text;
    for (const auto& o : overwrites())
        text << o.describe() << "\n";
    return text;
}

void PatchLibrary::markSent (int place, const juce::MemoryBlock& storedDump)
{
    kelto[place] = storedDump;
    if (auto it = pending.find (place); it != pending.end() && same (it->second, storedDump))
        pending.erase (it);
    nameChanged (place);
}

std::vector<PatchLibrary::Difference> PatchLibrary::compare (const std::map<int, juce::MemoryBlock>& backup) const
{
    std::vector<Difference> found;
    for (const auto& [place, dump] : backup)
    {
        const auto* k = onKelto (place);
        if (k != nullptr && same (*k, dump))
            continue;
        Difference d;
        d.place = place;
        d.otherName = nameOf (dump);
        d.read = k != nullptr;
        if (d.read)
        {
            d.keltoName = keltoName (place);
            const auto* a = static_cast<const juce::uint8*> (k->getData());
            const auto* b = static_cast<const juce::uint8*> (dump.getData());
            const size_t common = juce::jmin (k->getSize(), dump.getSize());
            size_t i = 0;
            while (i < common && a[i] == b[i])
                ++i;
            d.firstByte = (int) i;
        }
        found.push_back (d);
    }
    return found;
}

std::vector<int> PatchLibrary::differences (const std::map<int, juce::MemoryBlock>& backup) const
{
    std::vector<int> places;
    for (const auto& d : compare (backup))
        places.push_back (d.place);
    return places;
}

int PatchLibrary::take (const std::map<int, juce::MemoryBlock>& backup, const std::vector<int>& places)
{
    int taken = 0;
    for (int place : places)
        if (auto it = backup.find (place); it != backup.end() && put (place, it->second))
            ++taken;
    return taken;
}

std::map<int, juce::MemoryBlock> PatchLibrary::contents (const std::vector<int>& only) const
{
    std::map<int, juce::MemoryBlock> out;
    auto add = [&] (int place)
    {
        if (const auto* d = shown (place))
            out[place] = *d;
    };
    if (only.empty())
        for (int p = 0; p < kPlaces; ++p)
            add (p);
    else
        for (int p : only)
            add (p);
    return out;
}

//==============================================================================
namespace bankFile
{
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
        if (d[at] != 0xF0)
        {
            read.error = "Byte " + juce::String ((juce::int64) at) + " (0x" + juce::String::toHexString ((int) d[at]).toUpperCase()
                         + ") does not begin a patch dump: a bank file holds whole patch dumps and nothing else.";
            read.dumps.clear();
            return read;
        }
        size_t end = at + 1;
        while (end < n && d[end] != 0xF7 && d[end] != 0xF0)
            ++end;
        const bool whole = end < n && d[end] == 0xF7;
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

        const int place = *PatchLibrary::placeOfDump (dump);
        if (read.dumps.count (place) != 0)
        {
            read.error = "Dump " + juce::String (index) + " (at byte " + juce::String ((juce::int64) at) + ") is a second dump for "
                         + PatchLibrary::placeText (place) + ".";
            read.dumps.clear();
            return read;
        }
        read.dumps[place] = std::move (dump);
        at += size;
    }
    return read;
}

Read load (const juce::File& file)
{
    return load (kelto::files::nativePath (file));
}

Read load (const std::string& path)
{
    const auto slash = path.find_last_of ("/\\");
    const auto shown = kelto::printablePath (slash == std::string::npos ? path : path.substr (slash + 1));
    juce::MemoryBlock bytes;
    // A whole memory with room to spare.
    constexpr size_t kMaxBankBytes = (size_t) PatchLibrary::kPlaces * kelto::files::kMaxPatchFileBytes / 64;
    if (const auto r = kelto::files::readRegularFile (path, kMaxBankBytes, bytes); r.failed())
    {
        Read read;
        read.error = shown + " " + r.getErrorMessage();
        return read;
    }
    auto read = parse (bytes);
    if (! read.ok())
        read.error = shown + ": " + read.error;
    return read;
}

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

Read loadFolder (const juce::File& folder)
{
    return loadFolder (kelto::files::nativePath (folder));
}

Read loadFolder (const std::string& folderPath)
{
    Read read;
    const auto plan = PatchRestore::scan (folderPath);
    if (const auto refused = PatchRestore::refusal (plan); refused.isNotEmpty())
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

juce::Result saveFolder (const juce::File& folder, const std::map<int, juce::MemoryBlock>& dumps)
{
    if (const auto made = kelto::files::makeFolder (folder); made.failed())
        return made;
    for (const auto& [place, dump] : dumps)
    {
        patchData p;
        if (p.parseDump (dump) != patchLoaded)
            return juce::Result::fail (PatchLibrary::placeText (place) + " holds no patch dump");
        if (const auto written = p.writeToFile (folder.getChildFile (p.getFileName())); written.failed())
            return written;
    }
    return juce::Result::ok();
}

juce::Result saveAny (const juce::File& bankFileOrFolder, const std::map<int, juce::MemoryBlock>& dumps)
{
    return bankFileOrFolder.hasFileExtension ("syx") && ! bankFileOrFolder.isDirectory() ? save (bankFileOrFolder, dumps)
                                                                                         : saveFolder (bankFileOrFolder, dumps);
}

Read loadAny (const juce::File& folderOrFile)
{
    return loadAny (kelto::files::nativePath (folderOrFile));
}

Read loadAny (const std::string& folderOrFilePath)
{
    return kelto::files::isFolderPath (folderOrFilePath) ? loadFolder (folderOrFilePath) : load (folderOrFilePath);
}
} // namespace bankFile
