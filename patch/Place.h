#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace kelto
{
// A place in the Kelto's patch memory: bank A–F (0–5) and slot 0–63. Lists, the
// library and the archive number the places 0–383 in bank and slot order (the
// index); people and file names write them "A05".
struct Place
{
    static constexpr int kBanks = 6;
    static constexpr int kSlots = 64;
    static constexpr int kCount = kBanks * kSlots; // the Kelto's whole memory

    int bank = 0;
    int slot = 0;

    static constexpr bool valid (int bank, int slot) { return bank >= 0 && bank < kBanks && slot >= 0 && slot < kSlots; }
    static constexpr bool validIndex (int index) { return index >= 0 && index < kCount; }

    // The place of an index 0–383 (not checked: see validIndex).
    static constexpr Place at (int index) { return { index / kSlots, index % kSlots }; }
    constexpr int index() const { return bank * kSlots + slot; }

    // "A05"; the bank's letter alone, "A".
    juce::String text() const;
    juce::String bankLetter() const;
    // The text of an index, empty for none (-1) or one outside the memory.
    static juce::String textOf (int index);

    // "A05", "a5", " F63 ": a bank letter and a slot of one or two digits;
    // nothing for anything else (a slot above 63, a bank after F, "A005").
    static std::optional<Place> parse (const juce::String& text);

    constexpr bool operator== (const Place& other) const { return bank == other.bank && slot == other.slot; }
    constexpr bool operator!= (const Place& other) const { return ! (*this == other); }
    constexpr bool operator< (const Place& other) const { return index() < other.index(); }
};
} // namespace kelto
