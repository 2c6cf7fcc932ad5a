#include "firmware/FirmwareImage.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace
{
constexpr uint8_t kTags[4][FirmwareImage::kTagSize] = {
    { 'K', 'e', 'l', 't', 'o', 'M', 'B', 'D' },
    { 'K', 'e', 'l', 't', 'o', 'M', 'B', '2' },
    { 'K', 'e', 'l', 't', 'o', 'V', 'o', 'x' },
    { 'K', 'e', 'l', 't', 'o', 'V', 'C', '2' },
};
constexpr FirmwareKind kTagKinds[4] = { FirmwareKind::mainBoard, FirmwareKind::mainBoard,
                                        FirmwareKind::voiceCard, FirmwareKind::voiceCard };

// Value of a hex digit (0-9, a-f, A-F), -1 for anything else.
constexpr std::array<int8_t, 256> makeHexTable()
{
    std::array<int8_t, 256> t {};
    for (int i = 0; i < 256; ++i)
        t[(size_t) i] = -1;
    for (int i = 0; i < 10; ++i)
        t[(size_t) ('0' + i)] = (int8_t) i;
    for (int i = 0; i < 6; ++i)
    {
        t[(size_t) ('a' + i)] = (int8_t) (10 + i);
        t[(size_t) ('A' + i)] = (int8_t) (10 + i);
    }
    return t;
}
constexpr auto kHex = makeHexTable();

inline int hexDigit (uint32_t c) noexcept { return c < 256 ? kHex[c] : -1; }

// A field as juce's String::getHexValue32 reads it: the hex digits in order, anything else
// skipped, no digit gives 0. Positions past the end of the line are simply absent.
template <typename CharAt>
uint32_t readField (const CharAt& charAt, uint64_t lineLength, uint32_t start, uint32_t count) noexcept
{
    uint32_t value = 0;
    const auto end = std::min<uint64_t> (lineLength, (uint64_t) start + count);
    for (uint64_t i = start; i < end; ++i)
    {
        const auto d = hexDigit (charAt ((uint32_t) i));
        if (d >= 0)
            value = (value << 4) | (uint32_t) d;
    }
    return value;
}

// Decodes count bytes from 2 * count hex digits at text into out. Returns false, having possibly
// written part of out, when a character is not a hex digit; the caller then takes the slow path.
inline bool decodeHexDigits (const uint8_t* text, uint32_t count, uint8_t* out) noexcept
{
    uint32_t k = 0;
#if defined(__SSE2__)
    const auto zeroChar = _mm_set1_epi8 ('0');
    const auto lowerA = _mm_set1_epi8 ('a');
    const auto caseBit = _mm_set1_epi8 (0x20);
    const auto nine = _mm_set1_epi8 (9);
    const auto five = _mm_set1_epi8 (5);
    const auto ten = _mm_set1_epi8 (10);
    const auto lowByte = _mm_set1_epi16 (0x00FF);

    // 16 characters to 8 bytes, in the low half of each 16-bit lane; false if any is no digit.
    const auto decode16 = [&] (const uint8_t* p, __m128i& pairs) -> bool
    {
        const auto v = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
        const auto d = _mm_sub_epi8 (v, zeroChar);
        const auto isDigit = _mm_cmpeq_epi8 (_mm_min_epu8 (d, nine), d);
        const auto l = _mm_sub_epi8 (_mm_or_si128 (v, caseBit), lowerA);
        const auto isLetter = _mm_cmpeq_epi8 (_mm_min_epu8 (l, five), l);
        if (_mm_movemask_epi8 (_mm_or_si128 (isDigit, isLetter)) != 0xFFFF)
            return false;
        const auto value = _mm_or_si128 (_mm_and_si128 (d, isDigit), _mm_and_si128 (_mm_add_epi8 (l, ten), isLetter));
        pairs = _mm_or_si128 (_mm_slli_epi16 (_mm_and_si128 (value, lowByte), 4), _mm_srli_epi16 (value, 8));
        return true;
    };

    for (; k + 16 <= count; k += 16)
    {
        __m128i a, b;
        if (! decode16 (text + 2 * k, a) || ! decode16 (text + 2 * k + 16, b))
            return false;
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (out + k), _mm_packus_epi16 (a, b));
    }
#endif
    for (; k < count; ++k)
    {
        const auto hi = kHex[text[2 * k]];
        const auto lo = kHex[text[2 * k + 1]];
        if ((hi | lo) < 0)
            return false;
        out[k] = (uint8_t) ((hi << 4) | lo);
    }
    return true;
}

// Only this many bytes of a line are kept. Fields end at character 520 (11 + 2 * 255 - 1), and a
// character takes at most 4 bytes, so a longer line is long enough whatever follows.
constexpr size_t kLineKeep = 4096;
// Lines with bytes above 0x7F are decoded to characters first; this many are enough for the same reason.
constexpr size_t kMaxDecodedChars = 1024;
constexpr size_t kChunkSize = 1 << 16;

enum class LineOutcome
{
    next,
    stop,
    bad
};

// The state of one readHex call, and the handling of one line.
struct HexLineReader
{
    FirmwareImage& image;
    uint32_t address = 0;
    uint32_t base = 0;     // the last address record's address: where the records' offsets count from
    uint64_t line = 0;
    bool hadData = false;
    std::array<uint32_t, kMaxDecodedChars> decoded {};

    void store (uint32_t value) noexcept
    {
        // Bytes outside the buffer are dropped; they neither count as data nor move dataEnd.
        if (address < FirmwareImage::kSize)
        {
            image.data[address] = (uint8_t) value;
            image.dataEnd = std::max (image.dataEnd, address + 1);
            hadData = true;
        }
        ++address;
    }

    // A data byte: two hex digits in the common case, the general field rule otherwise.
    template <typename CharAt>
    static uint32_t byteAt (const CharAt& charAt, uint64_t length, uint32_t pos) noexcept
    {
        const auto hi = hexDigit (charAt (pos));
        const auto lo = hexDigit (charAt (pos + 1));
        if ((hi | lo) >= 0)
            return (uint32_t) ((hi << 4) | lo);
        return readField (charAt, length, pos, 2);
    }

    // raw is the line's bytes when each byte is one character (and all the record's bytes are kept).
    template <typename CharAt>
    LineOutcome handle (const CharAt& charAt, uint64_t length, const uint8_t* raw) noexcept
    {
        if (length == 0 || charAt (0) != ':')
            return LineOutcome::bad;

        const auto count = length >= 3 ? byteAt (charAt, length, 1) : readField (charAt, length, 1, 2);
        const auto type = length >= 9 ? byteAt (charAt, length, 7) : readField (charAt, length, 7, 2);
        const uint64_t minimumLength = 11 + 2 * (uint64_t) count;

        switch (type)
        {
            case 0x01:
                return LineOutcome::stop;

            case 0x02:
            case 0x04:
            {
                if (length < minimumLength)
                    return LineOutcome::bad;
                const auto value = readField (charAt, length, 9, 4);
                address = type == 0x02 ? value * 16u : value * 65536u;
                base = address;
                return LineOutcome::next;
            }

            case 0x00:
                if (length < minimumLength)
                    return LineOutcome::bad;
                if (count > 0 && image.misplacedLine == 0)
                {
                    const auto recordAddress = base + readField (charAt, length, 3, 4);
                    if (recordAddress != address)
                    {
                        image.misplacedLine = line;
                        image.misplacedRecordAddress = recordAddress;
                        image.misplacedPlacedAt = address;
                    }
                }
                if (count > 0 && address <= FirmwareImage::kSize - count)
                {
                    // The whole record lands inside the buffer.
                    auto* out = image.data + address;
                    if (raw == nullptr || ! decodeHexDigits (raw + 9, count, out))
                        for (uint32_t k = 0; k < count; ++k)
                            out[k] = (uint8_t) byteAt (charAt, length, 9 + 2 * k);
                    address += count;
                    image.dataEnd = std::max (image.dataEnd, address);
                    hadData = true;
                }
                else
                {
                    for (uint32_t k = 0; k < count; ++k)
                        store (byteAt (charAt, length, 9 + 2 * k));
                }
                return LineOutcome::next;

            default:
                return LineOutcome::next;
        }
    }

    // One line without its terminator: the first keptBytes of its totalBytes bytes.
    LineOutcome handleLine (const uint8_t* bytes, size_t keptBytes, uint64_t totalBytes, bool allAscii) noexcept
    {
        ++line;
        if (allAscii)
            return handle ([bytes, keptBytes] (uint32_t i) -> uint32_t { return i < keptBytes ? bytes[i] : 0; },
                           totalBytes, bytes);

        // Characters are what juce's String makes of the line's UTF-8: a lead byte takes as many
        // following continuation bytes as it announces and finds.
        size_t numChars = 0;
        for (size_t i = 0; i < keptBytes && numChars < decoded.size();)
        {
            uint32_t n = bytes[i++];
            if (n >= 0x80)
            {
                uint32_t mask = 0x7f, bit = 0x40;
                int extra = 0;
                while ((n & bit) != 0 && bit > 0x8)
                {
                    mask >>= 1;
                    ++extra;
                    bit >>= 1;
                }
                n &= mask;
                for (int k = 0; k < extra && i < keptBytes && (bytes[i] & 0xc0) == 0x80; ++k)
                    n = (n << 6) | (bytes[i++] & 0x3fu);
            }
            decoded[numChars++] = n;
        }

        const auto& chars = decoded;
        return handle ([&chars, numChars] (uint32_t i) -> uint32_t { return i < numChars ? chars[i] : 0; },
                       (uint64_t) numChars, nullptr);
    }
};

inline bool endsLine (uint8_t c) noexcept { return c == '\n' || c == '\r' || c == 0; }

// Index of the first LF, CR or NUL in p[0..n), or n. Ors the bytes before it into highBits, so
// that bit 7 tells whether the line has bytes above 0x7F.
inline size_t findLineEnd (const uint8_t* p, size_t n, uint8_t& highBits) noexcept
{
    size_t i = 0;
#if defined(__SSE2__)
    const auto lf = _mm_set1_epi8 ('\n');
    const auto cr = _mm_set1_epi8 ('\r');
    const auto nul = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
    {
        const auto v = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p + i));
        const auto ends = _mm_or_si128 (_mm_or_si128 (_mm_cmpeq_epi8 (v, lf), _mm_cmpeq_epi8 (v, cr)),
                                        _mm_cmpeq_epi8 (v, nul));
        const auto endMask = (unsigned) _mm_movemask_epi8 (ends);
        const auto highMask = (unsigned) _mm_movemask_epi8 (v);
        if (endMask != 0)
        {
            const auto at = (unsigned) __builtin_ctz (endMask);
            if ((highMask & ((1u << at) - 1u)) != 0)
                highBits |= 0x80;
            return i + at;
        }
        if (highMask != 0)
            highBits |= 0x80;
    }
#endif
    for (; i < n && ! endsLine (p[i]); ++i)
        highBits |= p[i];
    return i;
}

// Eight checksum steps at once. The step is linear over GF(2): the state is multiplied by x
// modulo x^24 + x^23 + x^4 + x^3 + x + 1 and the word is added. Over eight steps a 16-bit word
// moves up by at most 7 bits and never reaches the feedback, and the low 16 bits of the state
// move up by 8 without reaching it either; only the top 8 bits need the table.
constexpr std::array<uint32_t, 256> makeEightStepTable()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t t = 0; t < 256; ++t)
    {
        uint32_t c = t << 16;
        for (int k = 0; k < 8; ++k)
            c = (((c & 0x7FFFFFu) << 1) ^ ((c & 0x800000u) != 0 ? 0x80001Bu : 0u)) & 0xFFFFFFu;
        table[t] = c;
    }
    return table;
}
constexpr auto kEightSteps = makeEightStepTable();
} // namespace

FirmwareImage::FirmwareImage()
{
    std::memset (data, 0xFF, sizeof (data));
}

HexReadResult FirmwareImage::readHex (juce::InputStream& stream)
{
    std::memset (data, 0xFF, sizeof (data));
    dataEnd = 0;
    misplacedLine = 0;
    misplacedRecordAddress = 0;
    misplacedPlacedAt = 0;

    HexLineReader reader { *this };

    // The file is read in large chunks and split into lines here, with the line ends of
    // InputStream::readNextLine: LF, CR, CR LF, a NUL byte, or the end of the file.
    // Like isExhausted(), the length the stream reports bounds the read.
    auto remaining = std::max<juce::int64> (0, stream.getTotalLength() - stream.getPosition());
    juce::HeapBlock<uint8_t> chunk (kChunkSize);
    std::array<uint8_t, kLineKeep> carry;  // the start of a line that runs over a chunk's end
    size_t carryKept = 0;
    uint64_t carryTotal = 0;
    bool carryAscii = true;
    bool lineOpen = false;   // bytes of an unfinished line have been consumed
    bool pendingCR = false;  // the last line ended with CR: an LF right after it belongs to it
    bool stopped = false;
    bool readFailed = false; // the stream gave less than it said it had (a directory, say)

    const auto finish = [&] (LineOutcome outcome) -> bool
    {
        if (outcome == LineOutcome::stop)
            stopped = true;
        return outcome != LineOutcome::bad;
    };

    while (remaining > 0 && ! stopped)
    {
        const auto wanted = (int) std::min<juce::int64> (remaining, (juce::int64) kChunkSize);
        const auto got = stream.read (chunk.get(), wanted);
        if (got <= 0)
        {
            readFailed = true;
            break;
        }
        remaining -= got;

        const auto* buf = chunk.get();
        const auto size = (size_t) got;
        size_t pos = 0;

        while (pos < size)
        {
            if (pendingCR)
            {
                pendingCR = false;
                if (buf[pos] == '\n')
                {
                    ++pos;
                    continue;
                }
            }

            uint8_t highBits = 0;
            const size_t end = pos + findLineEnd (buf + pos, size - pos, highBits);
            const bool ascii = (highBits & 0x80) == 0;

            if (end == size)
            {
                // The line goes on in the next chunk.
                const auto n = std::min (end - pos, kLineKeep - carryKept);
                std::memcpy (carry.data() + carryKept, buf + pos, n);
                carryKept += n;
                carryTotal += end - pos;
                carryAscii = carryAscii && ascii;
                lineOpen = true;
                break;
            }

            LineOutcome outcome;
            if (lineOpen)
            {
                const auto n = std::min (end - pos, kLineKeep - carryKept);
                std::memcpy (carry.data() + carryKept, buf + pos, n);
                carryKept += n;
                carryTotal += end - pos;
                outcome = reader.handleLine (carry.data(), carryKept, carryTotal, carryAscii && ascii);
                carryKept = 0;
                carryTotal = 0;
                carryAscii = true;
                lineOpen = false;
            }
            else
            {
                outcome = reader.handleLine (buf + pos, end - pos, end - pos, ascii);
            }

            pendingCR = buf[end] == '\r';
            pos = end + 1;

            if (! finish (outcome))
                return HexReadResult::badLine;
            if (stopped)
                break;
        }
    }

    if (lineOpen && ! stopped)
        if (! finish (reader.handleLine (carry.data(), carryKept, carryTotal, carryAscii)))
            return HexReadResult::badLine;

    // readNextLine would go on returning empty lines while the stream is not exhausted.
    if (readFailed && ! stopped)
        return HexReadResult::badLine;

    if (! reader.hadData)
        return HexReadResult::noData;

    const auto found = findHeader();
    if (found == kNoHeader)
    {
        header = kNoHeader;
        return HexReadResult::noHeader;
    }

    // Refused here rather than at update time: the link and both updaters rely on a loaded image
    // never making them divide by zero or read outside data.
    if (! isUsableHeader (found))
    {
        header = kNoHeader;
        return HexReadResult::badHeader;
    }

    header = found;
    checksum = computeChecksum (data, getImageSize());
    return HexReadResult::loaded;
}

bool FirmwareImage::isUsableHeader (int position) const noexcept
{
    if (position < 0 || (uint32_t) position + kHeaderSize > kSize)
        return false;

    const auto* h = data + position;
    const uint32_t imageSize = (uint32_t) h[kImageSizeOffset] | ((uint32_t) h[kImageSizeOffset + 1] << 8)
                               | ((uint32_t) h[kImageSizeOffset + 2] << 16) | ((uint32_t) h[kImageSizeOffset + 3] << 24);
    const uint32_t blockSize = (uint32_t) h[kBlockSizeOffset] | ((uint32_t) h[kBlockSizeOffset + 1] << 8);

    // An odd imageSize makes the checksum read one byte past it: still inside, as kSize is even.
    if (imageSize > kSize || blockSize == 0)
        return false;

    if (kindOfTag (h) == FirmwareKind::mainBoard)
    {
        // The main board gets imageSize / blockSize whole blocks, each as 64-byte reports.
        const uint64_t blockCount = imageSize / blockSize;
        if (blockCount > 0)
        {
            const uint64_t reportsPerBlock = (blockSize + kReportSize - 1) / kReportSize;
            const uint64_t lastReportStart = (blockCount - 1) * blockSize + kReportSize * (reportsPerBlock - 1);
            if (lastReportStart + kReportSize > kSize)
                return false;
        }
    }

    return true;
}

int FirmwareImage::findHeader() const
{
    constexpr uint32_t lastStart = kSize - kTagSize; // the last position at which a tag still fits

    // Every tag starts with "Kelto": look for its 'K' and compare from there.
    const uint8_t* p = data;
    const uint8_t* const end = data + lastStart + 1;
    while (p < end)
    {
        p = static_cast<const uint8_t*> (std::memchr (p, 'K', (size_t) (end - p)));
        if (p == nullptr)
            break;
        if (kindOfTag (p) != FirmwareKind::none)
            return (int) (p - data);
        ++p;
    }
    return kNoHeader;
}

FirmwareKind FirmwareImage::kindOfTag (const uint8_t* tag) noexcept
{
    for (size_t i = 0; i < 4; ++i)
        if (std::memcmp (tag, kTags[i], kTagSize) == 0)
            return kTagKinds[i];
    return FirmwareKind::none;
}

uint32_t FirmwareImage::computeChecksum (const uint8_t* bytes, uint32_t length)
{
    uint32_t c = 0;
    uint32_t i = 0;
#if defined(__SSE2__)
    // The eight words shifted by 7 .. 0 bits, as low and high 16-bit halves, folded by XOR.
    const auto shifts = _mm_setr_epi16 (128, 64, 32, 16, 8, 4, 2, 1);
    for (; i + 16 <= length; i += 16)
    {
        const auto v = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (bytes + i));
        const auto lo = _mm_mullo_epi16 (v, shifts);
        const auto hi = _mm_mulhi_epu16 (v, shifts);
        auto x = _mm_xor_si128 (_mm_unpacklo_epi16 (lo, hi), _mm_unpackhi_epi16 (lo, hi));
        x = _mm_xor_si128 (x, _mm_shuffle_epi32 (x, _MM_SHUFFLE (1, 0, 3, 2)));
        x = _mm_xor_si128 (x, _mm_shuffle_epi32 (x, _MM_SHUFFLE (2, 3, 0, 1)));
        const auto words = (uint32_t) _mm_cvtsi128_si32 (x);
        c = ((c & 0xFFFFu) << 8) ^ kEightSteps[c >> 16] ^ words;
    }
#else
    for (; i + 16 <= length; i += 16)
    {
        uint32_t words = 0;
        for (uint32_t k = 0; k < 8; ++k)
            words ^= ((uint32_t) bytes[i + 2 * k] | ((uint32_t) bytes[i + 2 * k + 1] << 8)) << (7 - k);
        c = ((c & 0xFFFFu) << 8) ^ kEightSteps[c >> 16] ^ words;
    }
#endif
    for (; i < length; i += 2)
    {
        const uint32_t w = (uint32_t) bytes[i] | ((uint32_t) bytes[i + 1] << 8);
        const uint32_t f = (c & 0x800000u) != 0 ? 0x80001Bu : 0u;
        c = (((c & 0x7FFFFFu) << 1) ^ f ^ w) & 0xFFFFFFu;
    }
    return c;
}

juce::String FirmwareImage::checksumToText (uint32_t value)
{
    return juce::String::toHexString ((juce::int64) value).toUpperCase();
}

juce::String FirmwareImage::getTag() const
{
    if (! hasHeader())
        return {};
    return juce::String (reinterpret_cast<const char*> (data + header), kTagSize);
}

FirmwareKind FirmwareImage::getKind() const noexcept
{
    return hasHeader() ? kindOfTag (data + header) : FirmwareKind::none;
}

uint8_t FirmwareImage::getVersionMajor() const noexcept
{
    return hasHeader() ? data[header + (int) kVersionMajorOffset] : 0;
}

uint8_t FirmwareImage::getVersionMinor() const noexcept
{
    return hasHeader() ? data[header + (int) kVersionMinorOffset] : 0;
}

uint32_t FirmwareImage::getImageSize() const noexcept
{
    if (! hasHeader())
        return 0;
    const auto* p = data + header + kImageSizeOffset;
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

uint16_t FirmwareImage::getBlockSize() const noexcept
{
    if (! hasHeader())
        return 0;
    const auto* p = data + header + kBlockSizeOffset;
    return (uint16_t) (p[0] | (p[1] << 8));
}
