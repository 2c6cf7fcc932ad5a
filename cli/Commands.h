#pragma once

#include <optional>
#include <string>

// The commands of keltoutil. Each returns its exit code, or throws
// CommandFailure (cli/ExitCodes.h) to end with a message and a code.
namespace commands
{
struct Options
{
    bool emulated = false; // talk to the emulated Kelto in this process
};

// What --version prints: the program's version, then the JUCE and hidapi it runs with.
std::string versionText (const std::string& programVersion);

int status (const Options& options, bool json);
int info (const std::string& file, bool json);
int update (const Options& options, const std::string& file, double waitSeconds);

int patchGet (const Options& options, const std::string& bank, const std::string& slot,
              const std::optional<std::string>& output, double timeoutSeconds);
int patchSend (const Options& options, const std::string& file, const std::optional<std::string>& bank,
               const std::optional<std::string>& slot, const std::optional<std::string>& name);
int patchDumpAll (const Options& options, const std::string& directory, double quietSeconds);
int patchRestore (const Options& options, const std::string& directory, bool verify);
} // namespace commands
