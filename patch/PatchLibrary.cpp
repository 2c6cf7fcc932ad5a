/*
 * Keeps two maps by place, the dumps read from the Kelto and the edits waiting to be sent, and
 * works out what is shown, what would be overwritten and how a backup differs. rename(), move(),
 * copy() and put() check their input, build a dump for the target place and pass it to
 * setPending(). The name arrays are caches of both maps, so whatever alters a map must refresh the
 * names of that place. After a send, markSent() turns the edit into known content, while
 * forgetKelto() marks a place unknown.
 */
#include "patch/PatchLibrary.h"

#include "common/InputFile.h"
#include "common/Printable.h"
#include "common/SafeFile.h"
#include "patch/DumpRules.h"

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

void say (juce::String* why, const juce::String& text)
{
    if (why != nullptr)
        *why = text;
}
} // namespace

//==============================================================================
juce::MemoryBlock PatchLibrary::readdressed (const juce::MemoryBlock& dump, int place)
{
    // A dump that does not parse comes back unchanged. Neither that nor the place is reported
    // here, so callers check both beforehand where it matters, as put() does.
    patchData p;
    if (p.parseDump (dump) != patchLoaded)
        return dump;
    const auto to = kelto::Place::at (place);
    p.writeBankByte (to.bankLetter());
    p.writeSlotByte (to.slot);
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
    return kelto::Place { p->bank, p->slot }.index();
}

namespace
{
// A name as a list shows it: a blank one is said to be blank.
juce::String shownOrBlank (const juce::String& name) { return name.isNotEmpty() ? name : juce::String ("(no name)"); }
} // namespace

juce::String PatchLibrary::Overwrite::describe() const
{
    return kelto::Place::textOf (place) + " " + (oldRead ? shownOrBlank (oldName) : juce::String ("(not read)")) + " \xe2\x86\x92 "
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
        return kelto::Place::textOf (place) + ": not read from the Kelto";
    auto text = kelto::Place::textOf (place) + ": the Kelto has \"" + keltoName + "\", " + otherSource + " \"" + otherName + "\"";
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
    const int place = kelto::Place { p->bank, p->slot }.index();
    if (! validPlace (place))
        return false;
    kelto[place] = dump;
    // An edit that now matches the Kelto is no longer pending.
    const auto it = pending.find (place);
    if (it != pending.end() && same (it->second, dump))
        pending.erase (it);
    keltoNames[place] = p->name.trimEnd();
    // With no edit pending, shown() returns the same address as onKelto(), so comparing pointers
    // is enough to tell whether a second dump needs decoding. d is not null, because the dump was
    // stored above.
    const auto* d = shown (place);
    shownNames[place] = d == onKelto (place) ? keltoNames[place] : nameOf (*d);
    return true;
}

void PatchLibrary::forgetKelto()
{
    // Only the dumps read are dropped. A place with an edit keeps its shown name while its Kelto
    // name turns blank.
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

// Refreshes both cached names from the maps, so it is called after the change, not before. The
// place indexes plain arrays and must be valid.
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

// The pointer leads into one of the maps and lasts until that entry is erased; an overwritten
// entry keeps its address but holds the new dump. Null means that neither map knows the place.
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
    // An edit that leads back to the Kelto's bytes is no edit: renaming a patch and then back
    // removes the pending entry once the bytes match again. Callers check the place first, as
    // nameChanged() needs a valid one.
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
        say (why, kelto::Place::textOf (place) + " has not been read: nothing to rename.");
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
        say (why, kelto::Place::textOf (a == nullptr ? from : to) + " has not been read: read it first.");
        return false;
    }
    // Both copies are made before either is stored. a and b point into the maps, and storing at
    // the target can replace the very dump b points at; the source would then get its own patch
    // back and the target's would be lost.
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
    // Only the source must be known. An unread target is allowed, and Overwrite::describe() then
    // shows its old content as "(not read)".
    const auto* a = shown (from);
    if (a == nullptr)
    {
        say (why, kelto::Place::textOf (from) + " has not been read: nothing to copy.");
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
    // std::map iterates by key, which gives the place order. An unread place has an empty old
    // name, so oldRead is what tells it from a patch whose name is blank.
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
    // Only an edit with the same bytes is cleared: one changed again while the send was under way
    // differs from storedDump and stays pending.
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
        // Equal places are left out. An unread place is listed, with read false and firstByte left
        // at -1, since nothing shows that it matches.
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
            // If one dump ends early, the shorter length is where they part: 100 and 120 bytes
            // that agree on the first 100 give firstByte 100.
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
    // A place missing from the backup, or whose dump put() refuses, is skipped and not counted. A
    // dump equal to the Kelto's counts as taken even though setPending() leaves no edit for it.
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
        // A place neither read nor edited gets no entry, so the result can be smaller than the
        // list asked for.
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
