#pragma once

#include "cli/Device.h"

namespace CLI
{
class App;
}

// keltoutil's archive commands: import, find, history, show, export, tag,
// untag, note, favourite, unfavourite, duplicates, set (list, show, save,
// export, diff, delete), stats and delete, on the patch archive every patch
// command records into.
namespace commands
{
void setupArchive (CLI::App& app, const Options& options, int& result);

// Opens the archive the commands record into (the emulated Kelto's own with
// --emulated), once; says on stderr what went wrong with it, if anything.
// Nothing here stops a command: without an archive, patches are not recorded.
void startArchive (const Options& options);
} // namespace commands
