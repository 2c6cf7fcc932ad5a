#pragma once

#include "cli/Device.h"

#include <optional>
#include <string>

namespace CLI
{
class App;
}

// keltoutil's patch commands: patch get, send, dump-all and restore. Each
// command's options are a struct beside its setup; the command returns its
// exit code, or throws CommandFailure (cli/ExitCodes.h).
namespace commands
{
// Adds "patch" and its four commands.
void setupPatch (CLI::App& app, const Options& options, int& result);

struct PatchGetOptions
{
    std::string bank, slot;
    std::optional<std::string> output;
    double timeoutSeconds = 5;
};
int patchGet (const Options& options, const PatchGetOptions& get);

struct PatchSendOptions
{
    std::string file;
    std::optional<std::string> bank, slot, name;
};
int patchSend (const Options& options, const PatchSendOptions& send);

struct PatchDumpAllOptions
{
    std::string directory;
    double quietSeconds = 2;
};
int patchDumpAll (const Options& options, const PatchDumpAllOptions& dumpAll);

struct PatchRestoreOptions
{
    std::string directory;
    bool noVerify = false;
};
int patchRestore (const Options& options, const PatchRestoreOptions& restore);
} // namespace commands
