#pragma once

#include "cli/Device.h"

#include <string>

namespace CLI
{
class App;
}

// keltoutil's firmware commands: status, info and update. Each command's
// options are a struct beside the setup that adds it to the command line; the
// command returns its exit code, or throws CommandFailure (cli/ExitCodes.h).
namespace commands
{
struct StatusOptions
{
    bool json = false;
};
void setupStatus (CLI::App& app, const Options& options, int& result);
int status (const Options& options, const StatusOptions& statusOptions);

struct InfoOptions
{
    std::string file;
    bool json = false;
};
void setupInfo (CLI::App& app, int& result);
int info (const InfoOptions& infoOptions);

struct UpdateOptions
{
    std::string file;
    double waitSeconds = 0;
};
void setupUpdate (CLI::App& app, const Options& options, int& result);
int update (const Options& options, const UpdateOptions& updateOptions);
} // namespace commands
