/*
 * Writes places as text and reads them back; a valid place's text parses to the same place.
 */
#include "patch/Place.h"

namespace kelto
{
juce::String Place::text() const { return bankLetter() + juce::String (slot).paddedLeft ('0', 2); }

// Bank 5 gives "F"; the range is not checked.
juce::String Place::bankLetter() const { return juce::String::charToString ((juce::juce_wchar) ('A' + bank)); }

juce::String Place::textOf (int index) { return validIndex (index) ? at (index).text() : juce::String(); }

std::optional<Place> Place::parse (const juce::String& text)
{
    const auto t = text.trim().toUpperCase();
    if (t.length() < 2 || t.length() > 3 || t[0] < 'A' || t[0] >= 'A' + kBanks || ! t.substring (1).containsOnly ("0123456789"))
        return std::nullopt;
    const int slot = t.substring (1).getIntValue();
    // Two digits reach 99, so "A64" passes the test above and is refused here.
    if (slot >= kSlots)
        return std::nullopt;
    return Place { (int) (t[0] - 'A'), slot };
}
} // namespace kelto
