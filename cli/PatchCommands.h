#pragma once

#include "cli/Device.h"
#include "patch/PatchTimes.h"

#include <optional>
#include <string>

namespace CLI
{
class App;
}
namespace bankFile
{
struct Read;
}

// keltoutil's patch commands: patch get, send, dump-all, restore, list, diff
// and receive. Each
// command's options are a struct beside its setup; the command returns its
// exit code, or throws CommandFailure (cli/ExitCodes.h).
namespace commands
{
// Adds "patch" and its commands.
void setupPatch (CLI::App& app, const Options& options, int& result);

struct PatchGetOptions
{
    std::string bank, slot;
    std::optional<std::string> output;
    double timeoutSeconds = patchTimes::kAnswerSeconds;
    bool json = false;
};
int patchGet (const Options& options, const PatchGetOptions& get);

struct PatchSendOptions
{
    std::string file;
    std::optional<std::string> bank, slot, name;
    bool noBackup = false;
    bool noVerify = false;
    bool json = false;
};
int patchSend (const Options& options, const PatchSendOptions& send);

struct PatchDumpAllOptions
{
    std::string directory;
    double quietSeconds = patchTimes::kQuietSeconds;
};
int patchDumpAll (const Options& options, const PatchDumpAllOptions& dumpAll);

struct PatchRestoreOptions
{
    std::string directory; // or a bank file
    bool noVerify = false;
    bool noBackup = false;
    bool json = false;
};
int patchRestore (const Options& options, const PatchRestoreOptions& restore);

struct PatchListOptions
{
    bool json = false;
};
int patchList (const Options& options, const PatchListOptions& list);

struct PatchReceiveOptions
{
    std::string directory = "."; // made when missing
    int count = 0;               // stop after this many dumps; 0: no limit
    double timeoutSeconds = patchTimes::kReceiveSeconds; // stop once no dump came for this long
};
int patchReceive (const Options& options, const PatchReceiveOptions& receive);

struct PatchDiffOptions
{
    std::string path; // a folder of dumps or a bank file
    bool json = false;
};
int patchDiff (const Options& options, const PatchDiffOptions& diff);

// Reads from the Kelto the places `other` holds and compares each byte for
// byte, as patch diff does (and archive set diff): `shown` names the source in
// the verdict, `otherSource` in each line ("the folder", "the set").
int compareWithKelto (const Options& options, const bankFile::Read& other, const juce::String& shown, const juce::String& otherSource);
} // namespace commands
