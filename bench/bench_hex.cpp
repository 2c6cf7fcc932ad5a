// Loading a full-size firmware image from Intel HEX (16-byte records, about 750 KB of text):
// readHex (with tag search and checksum) side by side with Debian's libsrecord reading the same
// file into a 0xFF-filled buffer, and with just reading the file's bytes once. Prints the ratios.
//
// Not like for like: libsrecord checks every record's checksum, which readHex does not do. So
// there is a second comparison that is: readHexCheckingRecords is readHex plus a pass over the
// text that checks every record's checksum (a function of this benchmark only, not the program's).
// Doing the check in a pass of its own is, if anything, slower than checking while parsing.

#include "firmware/FirmwareImage.h"
#include "../tests/support/HexText.h"

#include <benchmark/benchmark.h>

#include <srecord/input/file/intel.h>
#include <srecord/record.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>

namespace
{
juce::File hexFile;
std::vector<uint8_t> expected;

void makeFile()
{
    expected.resize (FirmwareImage::kSize);
    std::mt19937 random (42);
    for (auto& b : expected)
        b = (uint8_t) random();
    kelto::test::putHeader (expected, 0x100, "KeltoMBD", 1, 2, FirmwareImage::kSize, 256);

    const auto text = kelto::test::toHex (expected, 16);
    hexFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("bench_hex", ".hex");
    hexFile.replaceWithData (text.data(), text.size());
}

void readHex (benchmark::State& state)
{
    auto image = std::make_unique<FirmwareImage>();
    for (auto _ : state)
    {
        juce::FileInputStream stream (hexFile);
        const auto result = image->readHex (stream);
        if (result != HexReadResult::loaded)
            state.SkipWithError ("readHex did not load the file");
        benchmark::DoNotOptimize (image->checksum);
    }
    if (std::memcmp (image->data, expected.data(), expected.size()) != 0)
        state.SkipWithError ("readHex loaded other bytes");
    state.SetBytesProcessed ((int64_t) state.iterations() * hexFile.getSize());
}

void libsrecord (benchmark::State& state)
{
    std::vector<uint8_t> buffer (FirmwareImage::kSize);
    for (auto _ : state)
    {
        std::memset (buffer.data(), 0xFF, buffer.size());
        auto input = srecord::input_file_intel::create (hexFile.getFullPathName().toStdString());
        srecord::record record;
        while (input->read (record))
        {
            if (record.get_type() != srecord::record::type_data)
                continue;
            const auto address = record.get_address();
            const auto length = record.get_length();
            if (address < buffer.size())
                std::memcpy (buffer.data() + address, record.get_data(), std::min<size_t> (length, buffer.size() - address));
        }
        benchmark::DoNotOptimize (buffer.data());
    }
    if (buffer != expected)
        state.SkipWithError ("libsrecord loaded other bytes");
    state.SetBytesProcessed ((int64_t) state.iterations() * hexFile.getSize());
}

// Every line ":" + hex pairs: its bytes, the checksum byte included, add up to 0 modulo 256.
bool recordChecksumsHold (const char* text, size_t length)
{
    static const auto table = []
    {
        std::array<int8_t, 256> t {};
        t.fill (-1);
        for (int c = '0'; c <= '9'; ++c) t[(size_t) c] = (int8_t) (c - '0');
        for (int c = 'A'; c <= 'F'; ++c) t[(size_t) c] = (int8_t) (c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) t[(size_t) c] = (int8_t) (c - 'a' + 10);
        return t;
    }();
    auto nibble = [] (char c) -> int { return table[(uint8_t) c]; };

    size_t i = 0;
    while (i < length)
    {
        if (text[i] != ':')
        {
            ++i;
            continue;
        }
        ++i;
        unsigned sum = 0;
        int pairs = 0;
        while (i + 1 < length)
        {
            const int hi = nibble (text[i]), lo = nibble (text[i + 1]);
            if (hi < 0 || lo < 0)
                break;
            sum += (unsigned) (hi * 16 + lo);
            ++pairs;
            i += 2;
        }
        if (pairs < 5 || (sum & 0xFF) != 0)
            return false;
    }
    return true;
}

void readHexCheckingRecords (benchmark::State& state)
{
    auto image = std::make_unique<FirmwareImage>();
    std::vector<char> text ((size_t) hexFile.getSize());
    for (auto _ : state)
    {
        juce::FileInputStream whole (hexFile);
        if (whole.read (text.data(), text.size()) != (ssize_t) text.size()
            || ! recordChecksumsHold (text.data(), text.size()))
            state.SkipWithError ("a record checksum did not hold");
        juce::FileInputStream stream (hexFile); // readHex reads a file; the second read comes from the page cache
        const auto result = image->readHex (stream);
        if (result != HexReadResult::loaded)
            state.SkipWithError ("readHex did not load the file");
        benchmark::DoNotOptimize (image->checksum);
    }
    if (std::memcmp (image->data, expected.data(), expected.size()) != 0)
        state.SkipWithError ("readHex loaded other bytes");
    state.SetBytesProcessed ((int64_t) state.iterations() * hexFile.getSize());
}

void readFileBytes (benchmark::State& state)
{
    std::vector<char> bytes ((size_t) hexFile.getSize());
    for (auto _ : state)
    {
        juce::FileInputStream stream (hexFile);
        const auto got = stream.read (bytes.data(), bytes.size());
        if (got != (ssize_t) bytes.size())
            state.SkipWithError ("short read");
        benchmark::DoNotOptimize (bytes.data());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * hexFile.getSize());
}

// Keeps each benchmark's real time per iteration for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (auto& run : runs)
            if (run.run_type == Run::RT_Iteration && ! run.error_occurred)
            {
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
                cpuSeconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns (runs);
    }

    std::map<std::string, double> seconds, cpuSeconds;
};
} // namespace

int main (int argc, char** argv)
{
    makeFile();
    std::printf ("HEX file: %lld bytes, %u image bytes in 16-byte records\n", (long long) hexFile.getSize(),
                 FirmwareImage::kSize);

    benchmark::RegisterBenchmark ("readHex", readHex)->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("libsrecord", libsrecord)->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("readHexCheckingRecords", readHexCheckingRecords)->Unit (benchmark::kMillisecond);
    benchmark::RegisterBenchmark ("readFileBytes", readFileBytes)->Unit (benchmark::kMillisecond);

    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    hexFile.deleteFile();

    auto& t = reporter.seconds;
    if (t.count ("readHex") && t.count ("libsrecord") && t.count ("readFileBytes"))
    {
        auto& c = reporter.cpuSeconds;
        const auto speedUp = t["libsrecord"] / t["readHex"];
        std::printf ("\nreadHex is %.1fx faster than libsrecord (CPU time: %.1fx; goal: at least 20x) and takes "
                     "%.1fx the time of just reading the file's bytes (CPU time: %.1fx).\n",
                     speedUp, c["libsrecord"] / c["readHex"], t["readHex"] / t["readFileBytes"],
                     c["readHex"] / c["readFileBytes"]);
        std::printf ("%s\n", speedUp >= 20.0 ? "goal met" : "goal NOT met");
        std::printf ("Not like for like: libsrecord also checks every record's checksum; readHex does not.\n");
    }
    if (t.count ("readHexCheckingRecords") && t.count ("libsrecord"))
        std::printf ("Like for like, both checking every record's checksum: readHexCheckingRecords is %.1fx faster "
                     "than libsrecord (CPU time: %.1fx).\n",
                     t["libsrecord"] / t["readHexCheckingRecords"],
                     reporter.cpuSeconds["libsrecord"] / reporter.cpuSeconds["readHexCheckingRecords"]);
    return 0;
}
