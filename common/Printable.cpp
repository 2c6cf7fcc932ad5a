/*
 * Turns text and raw path bytes into strings that hold no control characters. printablePath walks
 * the bytes, asks utf8Length whether a valid sequence starts at each position, and passes valid
 * ones to printable, which escapes controls by code point. Bytes that fail the test are escaped
 * directly, so no input is rejected.
 */
#include "common/Printable.h"

namespace kelto
{
namespace
{
bool isControl (juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

juce::String escaped (juce::uint32 byte)
{
    // The padding keeps two digits, so byte 7 becomes \x07 and 0x1B becomes \x1B; only the digits
    // are upper-cased.
    return "\\x" + juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase();
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8Length (const std::string& s, size_t i)
{
    const auto b = (unsigned char) s[i];
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if (((unsigned char) s[i + k] >> 6) != 0x2)
            return 0;

    // Overlong forms and surrogates are not UTF-8 either.
    juce::uint32 c = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t k = 1; k < n; ++k)
        c = (c << 6) | ((unsigned char) s[i + k] & 0x3Fu);
    // Indexed by sequence length: C0 80 decodes to 0, below the 0x80 a two-byte form needs, and is
    // refused.
    const juce::uint32 least[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return n;
}
} // namespace

juce::String printable (const juce::String& text)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (isControl (c))
            result << escaped ((juce::uint32) c);
        else
            result << juce::String::charToString (c);
    }
    return result;
}

juce::String printablePath (const std::string& bytes)
{
    juce::String result;
    for (size_t i = 0; i < bytes.size();)
    {
        const auto n = utf8Length (bytes, i);
        if (n == 0)
        {
            // Only one byte is consumed, so a valid character right after a broken sequence is
            // still found.
            result << escaped ((unsigned char) bytes[i]);
            ++i;
            continue;
        }
        result << printable (juce::String (juce::CharPointer_UTF8 (bytes.data() + i), juce::CharPointer_UTF8 (bytes.data() + i + n)));
        i += n;
    }
    return result;
}
} // namespace kelto
