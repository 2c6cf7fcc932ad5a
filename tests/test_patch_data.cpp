// Patch messages, dump parsing and rewriting, file names and .syx files.
#include "patch/patchData.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Bytes = std::vector<juce::uint8>;

Bytes toBytes (const juce::MemoryBlock& block)
{
    const auto* d = static_cast<const juce::uint8*> (block.getData());
    return Bytes (d, d + block.getSize());
}

Bytes toBytes (const juce::MidiMessage& m)
{
    return Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize());
}

juce::MemoryBlock toBlock (const Bytes& b)
{
    return juce::MemoryBlock (b.data(), b.size());
}

// A block of `size` bytes with the header at position p, then the flag, the
// slot and the name as nibble pairs for as long as they fit before byte 37.
// Bytes before the header are F0 (p == 1) or 0x11; the last byte is F7.
Bytes makeBlock (int p, juce::uint8 flag, juce::uint8 slot, const Bytes& nameCodes, int size = 38)
{
    Bytes b ((size_t) size, 0x00);
    for (int i = 0; i < p && i < size; ++i)
        b[(size_t) i] = (p == 1 ? 0xF0 : 0x11);

    // F7 first: in a 38-byte dump with the header at 1 the last byte is a name byte.
    if (size > p + 5)
        b.back() = 0xF7;

    const juce::uint8 tail[] = { 0x7D, 0x00, 0x7F, flag, slot };
    for (int i = 0; i < 5 && p + i < size; ++i)
        b[(size_t) (p + i)] = tail[i];

    // Every pair of the name area is written; missing characters are code 0.
    size_t c = 0;
    for (int q = p + 5; q + 1 < size && q < 37; q += 2, ++c)
    {
        const auto code = c < nameCodes.size() ? nameCodes[c] : (juce::uint8) 0;
        b[(size_t) q] = (juce::uint8) (code >> 4);
        b[(size_t) q + 1] = (juce::uint8) (code & 0x0F);
    }
    return b;
}

Bytes codes (const char* text)
{
    Bytes result;
    for (auto* t = text; *t != 0; ++t)
        result.push_back ((juce::uint8) *t);
    return result;
}

// A Kelto-form dump (header at 1) of the given length.
Bytes keltoDump (juce::uint8 flag, juce::uint8 slot, const char* name, int size = 38)
{
    return makeBlock (1, flag, slot, codes (name), size);
}
} // namespace

//==============================================================================
TEST (PatchMessages, RequestsAreBuiltFromTheBoxTexts)
{
    struct Case
    {
        const char* bank;
        const char* slot;
        Bytes expected;
    };

    const Case cases[] = {
        { "A", "00", { 0xF0, 0x7D, 0x00, 0x7F, 0x50, 0x00, 0xF7 } },
        { "B", "12", { 0xF0, 0x7D, 0x00, 0x7F, 0x51, 0x0C, 0xF7 } },
        { "f", "63", { 0xF0, 0x7D, 0x00, 0x7F, 0x55, 0x3F, 0xF7 } },
        { "", "", { 0xF0, 0x7D, 0x00, 0x7F, 0x46, 0x00, 0xF7 } },      // empty texts read as 0
        { "10", "5", { 0xF0, 0x7D, 0x00, 0x7F, 0x56, 0x05, 0xF7 } },   // bank text of index 6
        { "x", "7x", { 0xF0, 0x7D, 0x00, 0x7F, 0x46, 0x07, 0xF7 } },   // non-hex skipped; atol stops at x
        { "C", " 9", { 0xF0, 0x7D, 0x00, 0x7F, 0x52, 0x09, 0xF7 } },   // atol skips leading blanks
        { "C", "300", { 0xF0, 0x7D, 0x00, 0x7F, 0x52, 0x2C, 0xF7 } },  // low 8 bits of 300
        { "FF", "-1", { 0xF0, 0x7D, 0x00, 0x7F, 0x45, 0xFF, 0xF7 } },  // low 8 bits of 0xFF + 0x46
    };

    for (const auto& c : cases)
        EXPECT_EQ (toBytes (makePatchRequest (c.bank, c.slot)), c.expected) << c.bank << "/" << c.slot;

    EXPECT_EQ (toBytes (makeAllPatchesRequest()), (Bytes { 0xF0, 0x7D, 0x00, 0x7F, 0x5F, 0x7F, 0xF7 }));
}

TEST (PatchMessages, BankAndSlotTexts)
{
    const std::pair<int, const char*> banks[] = { { 0, "A" }, { 1, "B" }, { 5, "F" }, { 6, "10" }, { 9, "13" }, { 15, "19" } };
    for (const auto& [index, text] : banks)
        EXPECT_EQ (bankText (index), juce::String (text)) << index;

    const std::pair<int, const char*> slots[] = { { 0, "00" }, { 5, "05" }, { 63, "63" }, { 127, "127" } };
    for (const auto& [slot, text] : slots)
        EXPECT_EQ (slotText (slot), juce::String (text)) << slot;
}

// A flag byte 0x46–0x4F reads as bank 6–15, shows as 10–19, and rewriting
// from that text stores the same flag byte again; A–F give 0x40–0x45.
TEST (PatchMessages, BankTextsRoundTripToTheFlagByte)
{
    for (int flag = 0x40; flag <= 0x4F; ++flag)
    {
        patchData patch;
        ASSERT_EQ (patch.parseDump (toBlock (keltoDump ((juce::uint8) flag, 1, "X"))), patchLoaded);
        EXPECT_EQ (patch.bank, flag & 0x0F);

        patch.message[4] = 0;
        patch.writeBankByte (bankText (patch.bank));
        EXPECT_EQ ((juce::uint8) patch.message[4], flag) << bankText (patch.bank);
    }

    patchData patch;
    patch.writeBankByte ("c");
    EXPECT_EQ ((juce::uint8) patch.message[4], 0x42);
}

//==============================================================================
TEST (PatchDump, ParseCases)
{
    struct Case
    {
        const char* what;
        Bytes block;
        int status;
        int bank = 0;
        int slot = 0;
        const char* name = "";
    };

    const Bytes sixteen = codes ("ABCDEFGHIJKLMNOP");
    Bytes highNibble8 = keltoDump (0x40, 0, "Bass");
    highNibble8[8] = 0x08;
    Bytes highNibble80 = keltoDump (0x40, 0, "Bass");
    highNibble80[36] = 0x80; // the last name pair's high byte
    Bytes sloppyLow = keltoDump (0x40, 0, "");
    sloppyLow[6] = 0x04;
    sloppyLow[7] = 0x71; // only the low nibble counts: 'A'
    Bytes withZeros = makeBlock (1, 0x43, 9, { 'A', 0, 'B', 0, 0, 'C' });
    Bytes splitHeader (40, 0x00);
    for (auto [i, v] : { std::pair<int, int> { 0, 0xF0 }, { 1, 0x7D }, { 2, 0x00 }, { 3, 0x01 }, { 4, 0x7F }, { 5, 0x40 } })
        splitHeader[(size_t) i] = (juce::uint8) v;
    Bytes junkBeforeHeader = makeBlock (20, 0x41, 2, codes ("Pad"), 60);

    const Case cases[] = {
        { "header at 1 (the Kelto's form)", makeBlock (1, 0x40, 5, sixteen), patchLoaded, 0, 5, "ABCDEFGHIJKLMNOP" },
        { "header at 0: 16 pairs from 5", makeBlock (0, 0x45, 63, sixteen), patchLoaded, 5, 63, "ABCDEFGHIJKLMNOP" },
        { "header at 2: 15 pairs", makeBlock (2, 0x41, 7, sixteen), patchLoaded, 1, 7, "ABCDEFGHIJKLMNO" },
        { "header late: no name pairs", makeBlock (32, 0x42, 3, sixteen), patchLoaded, 2, 3, "" },
        { "header late, slot the last byte", makeBlock (33, 0x42, 3, {}), patchLoaded, 2, 3, "" },
        { "header too close to the end", makeBlock (34, 0x42, 3, {}), patchNotADump },
        { "header behind 20 other bytes: 6 pairs", junkBeforeHeader, patchLoaded, 1, 2, "Pad" },
        { "37 bytes", keltoDump (0x40, 0, "Short", 37), patchNotADump },
        { "empty", {}, patchNotADump },
        { "no header", Bytes (64, 0x00), patchNotADump },
        { "header split by a byte", splitHeader, patchNotADump },
        { "flag without bit 6", keltoDump (0x3F, 0, "Bass"), patchNotADump },
        { "flag 0x80 without bit 6", keltoDump (0x85, 0, "Bass"), patchNotADump },
        { "flag with bits 6 and 7", keltoDump (0xC5, 0x90, "Bass"), patchLoaded, 5, 0x90, "Bass" },
        { "high nibble 8", highNibble8, patchNotADump },
        { "high nibble 0x80", highNibble80, patchNotADump },
        { "highest 7-bit code", keltoDump (0x40, 0, "\x7F"), patchLoaded, 0, 0, "\x7F" },
        { "low byte with upper bits set", sloppyLow, patchLoaded, 0, 0, "A" },
        { "code 0 characters add nothing", withZeros, patchLoaded, 3, 9, "ABC" },
        { "all code 0", keltoDump (0x40, 5, ""), patchLoaded, 0, 5, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        patchData patch;
        const int status = patch.parseDump (toBlock (c.block));
        EXPECT_EQ (status, c.status);

        if (status == patchLoaded)
        {
            EXPECT_EQ (patch.bank, c.bank);
            EXPECT_EQ (patch.slot, c.slot);
            EXPECT_EQ (patch.name, juce::String (c.name));
            EXPECT_EQ (toBytes (patch.message), c.block); // every byte, whatever the length
        }
        else
        {
            EXPECT_EQ (toBytes (patch.message), Bytes (38, 0));
            EXPECT_EQ (patch.name, juce::String());
        }
    }
}

TEST (PatchDump, AFailedParseLeavesTheRecordAsItWas)
{
    patchData patch;
    const auto good = keltoDump (0x42, 17, "Keep Me", 40);
    ASSERT_EQ (patch.parseDump (toBlock (good)), patchLoaded);

    for (const auto& bad : { keltoDump (0x02, 1, "Other", 40), keltoDump (0x41, 1, "Other", 30), Bytes {} })
    {
        EXPECT_EQ (patch.parseDump (toBlock (bad)), patchNotADump);
        EXPECT_EQ (patch.bank, 2);
        EXPECT_EQ (patch.slot, 17);
        EXPECT_EQ (patch.name, "Keep Me");
        EXPECT_EQ (toBytes (patch.message), good);
    }
}

//==============================================================================
TEST (PatchDump, RewritesWorkOnFixedPositions)
{
    patchData patch;
    auto original = keltoDump (0x40, 5, "Bass 1", 300);
    original[200] = 0x55;
    ASSERT_EQ (patch.parseDump (toBlock (original)), patchLoaded);

    patch.writeBankByte ("E");
    patch.writeSlotByte (40);
    patch.writeNameBytes ("Lead");

    auto expected = keltoDump (0x44, 40, "Lead            ", 300); // short names are filled with spaces
    expected[200] = 0x55;
    EXPECT_EQ (toBytes (patch.message), expected);

    // The record still describes the patch as it was received.
    EXPECT_EQ (patch.bank, 0);
    EXPECT_EQ (patch.slot, 5);
    EXPECT_EQ (patch.name, "Bass 1");
    EXPECT_EQ (patch.getFileName(), "A05 Bass 1.syx");

    // Reading it back gives the new name with its trailing spaces.
    patchData reread;
    ASSERT_EQ (reread.parseDump (patch.message), patchLoaded);
    EXPECT_EQ (reread.name, "Lead            ");
    EXPECT_EQ (reread.bank, 4);
    EXPECT_EQ (reread.slot, 40);
}

TEST (PatchDump, RewritesIgnoreWhereTheHeaderWasFound)
{
    patchData patch;
    auto original = makeBlock (0, 0x41, 3, codes ("Zero"), 40);
    ASSERT_EQ (patch.parseDump (toBlock (original)), patchLoaded);

    patch.writeBankByte ("B");
    patch.writeSlotByte (300); // low 8 bits
    patch.writeNameBytes ("0123456789ABCDEFGHIJ"); // only 16 are written

    auto expected = original;
    expected[4] = 0x41;
    expected[5] = 300 & 0xFF;
    const char* name = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i)
    {
        expected[(size_t) (6 + 2 * i)] = (juce::uint8) (name[i] >> 4);
        expected[(size_t) (7 + 2 * i)] = (juce::uint8) (name[i] & 0x0F);
    }
    EXPECT_EQ (toBytes (patch.message), expected);
}

// The name box takes any character; one outside 7 bits would store a high
// nibble above 7 and the dump could not be read back.
TEST (PatchDump, NamesStayReadableWhateverIsTyped)
{
    patchData patch;
    ASSERT_EQ (patch.parseDump (toBlock (keltoDump (0x40, 0, "x"))), patchLoaded);
    patch.writeNameBytes (juce::String (juce::CharPointer_UTF8 ("Caf\xc3\xa9 \xe2\x82\xac")));

    patchData reread;
    ASSERT_EQ (reread.parseDump (patch.message), patchLoaded);
    EXPECT_EQ (reread.name, "Caf? ?          ");
}

TEST (PatchDump, SendBodyIsFramedBackToTheSameBytes)
{
    for (int size : { 38, 39, 295 })
    {
        patchData patch;
        auto dump = keltoDump (0x43, 9, "Strings", size);
        ASSERT_EQ (patch.parseDump (toBlock (dump)), patchLoaded);

        const auto body = patch.getSendBody();
        EXPECT_EQ (body.getSize(), (size_t) size - 2);
        const auto framed = juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize());

        if (size == 38)
        {
            // The last byte of a 38-byte dump is a name byte; on the wire it becomes F7.
            dump[37] = 0xF7;
        }
        EXPECT_EQ (toBytes (framed), dump) << size;
    }

    // First and last bytes are replaced by F0 and F7 whatever they hold.
    patchData patch;
    auto odd = makeBlock (1, 0x40, 0, codes ("A"), 40);
    odd[0] = 0x00;
    odd[39] = 0x12;
    ASSERT_EQ (patch.parseDump (toBlock (odd)), patchLoaded);
    const auto body = patch.getSendBody();
    const auto framed = toBytes (juce::MidiMessage::createSysExMessage (body.getData(), (int) body.getSize()));
    EXPECT_EQ (framed.front(), 0xF0);
    EXPECT_EQ (framed.back(), 0xF7);
    EXPECT_EQ (Bytes (framed.begin() + 1, framed.end() - 1), Bytes (odd.begin() + 1, odd.end() - 1));
}

TEST (PatchDump, FileNames)
{
    struct Case
    {
        juce::uint8 flag;
        juce::uint8 slot;
        Bytes name;
        const char* expected;
    };

    const Case cases[] = {
        { 0x40, 5, codes ("Bass 1"), "A05 Bass 1.syx" },
        { 0x45, 63, codes ("Lead"), "F63 Lead.syx" },
        { 0x40, 5, {}, "A05 .syx" },                                // all code 0
        { 0x46, 10, codes ("X"), "1010 X.syx" },                    // bank index 6
        { 0x41, 2, codes ("AC/DC: Live"), "B02 ACDC Live.syx" },    // slash and colon dropped
        { 0x41, 2, codes ("a\"b#c@d,e;f<g>h*"), "B02 abcdefgh.syx" },
        { 0x41, 2, codes ("^|?\\ ok"), "B02  ok.syx" },
    };

    for (const auto& c : cases)
    {
        patchData patch;
        const auto dump = makeBlock (1, c.flag, c.slot, c.name);
        ASSERT_EQ (patch.parseDump (toBlock (dump)), patchLoaded) << c.expected;
        EXPECT_EQ (patch.getFileName(), juce::String (c.expected));

        // The name inside the dump keeps every character.
        EXPECT_EQ (toBytes (patch.message), dump);
    }
}

//==============================================================================
TEST (PatchFiles, LoadAndWrite)
{
    kelto::test::TempFolder folder;

    const auto dump39 = keltoDump (0x41, 7, "Thirty Nine Byte", 39);
    const auto file39 = folder.getFile ("39.syx");
    ASSERT_TRUE (file39.replaceWithData (dump39.data(), dump39.size()));

    // A second dump after the first: the file is refused, since sending it
    // would store both in the Kelto.
    auto twoDumps = keltoDump (0x42, 1, "First", 40);
    const auto second = keltoDump (0x43, 2, "Second", 40);
    twoDumps.insert (twoDumps.end(), second.begin(), second.end());
    const auto fileTwo = folder.getFile ("two.syx");
    ASSERT_TRUE (fileTwo.replaceWithData (twoDumps.data(), twoDumps.size()));

    const auto empty = folder.getFile ("empty.syx");
    ASSERT_TRUE (empty.create());
    const auto garbage = folder.getFile ("garbage.syx");
    ASSERT_TRUE (garbage.replaceWithText ("not a patch at all, just some text that is long enough"));
    const auto directory = folder.getFile ("dir.syx");
    ASSERT_TRUE (directory.createDirectory());

    struct Case
    {
        juce::File file;
        int status;
        Bytes message;
    };

    const Case cases[] = {
        { file39, patchLoaded, dump39 },
        { fileTwo, patchNotADump, {} },
        { empty, patchNotADump, {} },
        { garbage, patchNotADump, {} },
        { folder.getFile ("missing.syx"), patchCannotRead, {} },
        { directory, patchCannotRead, {} },
    };

    for (const auto& c : cases)
    {
        patchData patch;
        EXPECT_EQ (patch.loadFromFile (c.file), c.status) << c.file.getFileName();
        EXPECT_EQ (toBytes (patch.message), c.status == patchLoaded ? c.message : Bytes (38, 0)) << c.file.getFileName();
    }

    // Writing puts exactly the stored bytes into the file: 39 stay 39.
    patchData patch;
    ASSERT_EQ (patch.loadFromFile (file39), patchLoaded);
    const auto copy = folder.getFile ("copy.syx");
    EXPECT_TRUE (patch.writeToFile (copy));
    juce::MemoryBlock written;
    ASSERT_TRUE (copy.loadFileAsData (written));
    EXPECT_EQ (toBytes (written), dump39);

    // Replacing a longer file leaves nothing of it behind.
    const auto dump60 = keltoDump (0x42, 1, "Sixty", 60);
    const auto file60 = folder.getFile ("60.syx");
    ASSERT_TRUE (file60.replaceWithData (dump60.data(), dump60.size()));
    ASSERT_TRUE (patch.loadFromFile (file60) == patchLoaded);
    ASSERT_TRUE (patch.loadFromFile (file39) == patchLoaded);
    EXPECT_TRUE (patch.writeToFile (file60));
    EXPECT_EQ (file60.getSize(), 39);

    // A folder that is really a file cannot hold anything.
    const auto notAFolder = folder.getFile ("plain");
    ASSERT_TRUE (notAFolder.replaceWithText ("x"));
    EXPECT_FALSE (patch.writeToFile (notAFolder.getChildFile ("p.syx")));

    // A folder where the file would go stays as it was, with what it holds,
    // and nothing else appears beside it.
    const auto inTheWay = folder.getFile ("taken.syx");
    ASSERT_TRUE (inTheWay.createDirectory());
    ASSERT_TRUE (inTheWay.getChildFile ("keep").replaceWithText ("k"));
    const int entriesBefore = folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");
    EXPECT_FALSE (patch.writeToFile (inTheWay));
    EXPECT_TRUE (inTheWay.isDirectory());
    EXPECT_EQ (inTheWay.getChildFile ("keep").loadFileAsString(), "k");
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), entriesBefore);
}
