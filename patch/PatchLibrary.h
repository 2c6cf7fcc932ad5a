#pragma once

#include "patch/DumpFiles.h"
#include "patch/Place.h"
#include "patch/patchData.h"

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <vector>

// The Kelto's whole patch memory as the program knows it: for each of the 384
// places the dump last read from the Kelto (if any) and the edit waiting to be
// sent (if any). Edits change nothing on the Kelto: they are a list of
// place -> new dump until the user confirms them. No window, no MIDI here, so
// the library window, the patch page and keltoutil can share it.
class PatchLibrary
{
public:
    // The places, each by its index (kelto::Place).
    static constexpr int kPlaces = kelto::Place::kCount;

    enum class State
    {
        notRead,  // nothing known of this place
        asOnKelto, // read from the Kelto, nothing pending
        changed   // an edit waits to be sent
    };

    // One place that Send Changes will overwrite.
    struct Overwrite
    {
        int place = 0;
        juce::String oldName; // as read from the Kelto
        juce::String newName;
        bool oldRead = true;  // false: what the place holds is not known
        juce::String describe() const; // "A07 Pluck 1 → Bass 1"
    };

    // What a confirmation before overwriting places on the Kelto says above
    // its list of Overwrite lines; the library and the patch page both ask it.
    static juce::String overwriteQuestion();

    // One place where two memories (the Kelto's as read, and a backup or a
    // file) hold different patches.
    struct Difference
    {
        int place = 0;
        bool read = true;      // false: the Kelto's patch there was not read
        juce::String keltoName, otherName;
        int firstByte = -1;    // the first byte that differs; -1 when not read
        juce::String describe (const juce::String& otherSource) const;
    };

    // The dump rewritten for another place: bank and slot bytes, nothing else.
    static juce::MemoryBlock readdressed (const juce::MemoryBlock& dump, int place);
    // The name a dump holds, or empty when it is not a dump.
    static juce::String nameOf (const juce::MemoryBlock& dump);
    // The place a dump is for, or nothing when it is not a valid dump.
    static std::optional<int> placeOfDump (const juce::MemoryBlock& dump);

    // What was read from the Kelto. A dump that is not a valid patch dump for
    // a place the Kelto has is refused (false). Reading a place that has a
    // pending edit keeps the edit.
    bool setFromKelto (const juce::MemoryBlock& dump);
    void forgetKelto();
    // What the place holds is no longer known (a send that did not come back
    // as sent); a pending edit stays.
    void forgetKelto (int place);

    State getState (int place) const;
    bool isRead (int place) const { return kelto.count (place) != 0; }
    int countRead() const { return (int) kelto.size(); }
    // The dump shown at a place: the pending one if any, else the Kelto's.
    const juce::MemoryBlock* shown (int place) const;
    const juce::MemoryBlock* onKelto (int place) const;
    juce::String shownName (int place) const;
    juce::String keltoName (int place) const;

    // Edits. Each returns false (and changes nothing) when the place(s) hold
    // nothing known to edit or are outside the memory; `why` says which.
    // Rename: the name as the Kelto will store it (see dumpRules::nameAsStored).
    bool rename (int place, const juce::String& newName, juce::String* why = nullptr);
    // The source's patch goes to the target, and the target's to the source.
    // A place whose patch has a blank name counts as empty, so moving onto it
    // leaves the blank patch behind: a move. Onto a named patch: a swap.
    bool move (int from, int to, juce::String* why = nullptr);
    bool swap (int from, int to, juce::String* why = nullptr) { return move (from, to, why); }
    // The target gets a copy of the source's patch; the source is unchanged.
    bool copy (int from, int to, juce::String* why = nullptr);
    // A dump for a place (from a backup, a file): re-addressed to the place.
    bool put (int place, const juce::MemoryBlock& dump, juce::String* why = nullptr);

    void discard (int place);
    void discardAll();
    bool hasPending() const { return ! pending.empty(); }
    // Place -> new dump, in place order.
    const std::map<int, juce::MemoryBlock>& getPending() const { return pending; }

    // Every place Send Changes would overwrite, in place order.
    std::vector<Overwrite> overwrites() const;
    // The confirmation's text: one line per place.
    juce::String overwritesText() const;

    // Sent and read back identical: the Kelto now holds it.
    void markSent (int place, const juce::MemoryBlock& storedDump);

    // Places where a backup (place -> dump) holds something else than the
    // Kelto's memory as read; places not read count as differing.
    std::vector<int> differences (const std::map<int, juce::MemoryBlock>& backup) const;
    // The same, with the names on both sides and where the bytes part.
    std::vector<Difference> compare (const std::map<int, juce::MemoryBlock>& backup) const;
    // The backup's dumps at the given places taken as pending edits.
    int take (const std::map<int, juce::MemoryBlock>& backup, const std::vector<int>& places);

    // Place -> dump of everything shown (pending or read), for saving; only
    // the given places when `only` is not empty.
    std::map<int, juce::MemoryBlock> contents (const std::vector<int>& only = {}) const;

private:
    static bool validPlace (int place) { return kelto::Place::validIndex (place); }
    void setPending (int place, juce::MemoryBlock dump);
    // Names are decoded once, when a place changes, not at each paint.
    void nameChanged (int place);

    std::map<int, juce::MemoryBlock> kelto;
    std::map<int, juce::MemoryBlock> pending;
    juce::String shownNames[kPlaces], keltoNames[kPlaces];
};
