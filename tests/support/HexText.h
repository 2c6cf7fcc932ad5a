#pragma once

// Small helpers for writing Intel HEX text and firmware images in tests and benchmarks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelto::test
{

// One record with a correct checksum: ":" count offset type data checksum, no line end.
inline std::string hexRecord (uint8_t type, uint16_t offset, const uint8_t* bytes, size_t count)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s = ":";
    uint32_t sum = 0;
    auto put = [&] (uint8_t b)
    {
        s += digits[b >> 4];
        s += digits[b & 15];
        sum += b;
    };
    put ((uint8_t) count);
    put ((uint8_t) (offset >> 8));
    put ((uint8_t) offset);
    put (type);
    for (size_t i = 0; i < count; ++i)
        put (bytes[i]);
    put ((uint8_t) (0x100 - (sum & 0xFF)));
    return s;
}

inline std::string dataRecord (uint16_t offset, const std::vector<uint8_t>& bytes)
{
    return hexRecord (0x00, offset, bytes.data(), bytes.size());
}

inline std::string extendedLinear (uint16_t upper)
{
    const uint8_t v[2] = { (uint8_t) (upper >> 8), (uint8_t) upper };
    return hexRecord (0x04, 0, v, 2);
}

inline std::string extendedSegment (uint16_t segment)
{
    const uint8_t v[2] = { (uint8_t) (segment >> 8), (uint8_t) segment };
    return hexRecord (0x02, 0, v, 2);
}

inline std::string endOfFile() { return ":00000001FF"; }

// The whole of bytes as HEX from address 0, recordSize bytes per record, an extended linear
// address record at every 64 KiB boundary, LF line ends and an end-of-file record.
inline std::string toHex (const std::vector<uint8_t>& bytes, size_t recordSize = 16)
{
    std::string out;
    out.reserve (bytes.size() * 3);
    for (size_t at = 0; at < bytes.size();)
    {
        if (at % 0x10000 == 0 && at > 0)
            out += extendedLinear ((uint16_t) (at >> 16)) + "\n";
        const auto toBoundary = 0x10000 - at % 0x10000;
        const auto n = std::min ({ recordSize, bytes.size() - at, toBoundary });
        out += hexRecord (0x00, (uint16_t) at, bytes.data() + at, n) + "\n";
        at += n;
    }
    return out + endOfFile() + "\n";
}

// Writes a 19-byte image header at pos (which must leave room for it).
inline void putHeader (std::vector<uint8_t>& image, size_t pos, const std::string& tag, uint8_t major,
                       uint8_t minor, uint32_t imageSize, uint16_t blockSize)
{
    for (size_t i = 0; i < 8; ++i)
        image[pos + i] = (uint8_t) tag[i];
    image[pos + 8] = major;
    image[pos + 9] = minor;
    image[pos + 10] = image[pos + 11] = image[pos + 12] = 0;
    for (size_t i = 0; i < 4; ++i)
        image[pos + 13 + i] = (uint8_t) (imageSize >> (8 * i));
    image[pos + 17] = (uint8_t) blockSize;
    image[pos + 18] = (uint8_t) (blockSize >> 8);
}

} // namespace kelto::test
