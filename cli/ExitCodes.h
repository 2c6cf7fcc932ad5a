#pragma once

#include <stdexcept>
#include <string>

// keltoutil's exit codes, the one place they are defined. main() turns every
// CommandFailure into its code; --help and the man page list them from here.
namespace exitCode
{
enum : int
{
    done = 0,
    usage = 1,           // the command line is wrong
    badFile = 2,         // a file cannot be read, is not usable, or cannot be written
    noKelto = 3,         // no Kelto in the state the command needs
    transferFailed = 4,  // the Kelto refused or the transfer failed
    noAnswer = 5,        // no answer in time
    differ = 6,          // patch diff, archive set diff: some places differ
    interrupted = 130    // stopped with Ctrl-C, SIGTERM or SIGHUP
};

inline const char* const helpText =
    "Exit codes:\n"
    "  0    done\n"
    "  1    usage: the command line is wrong\n"
    "  2    a file is unreadable or not usable, or cannot be written\n"
    "  3    no Kelto in the state the command needs\n"
    "  4    transfer failed or refused\n"
    "  5    no answer in time\n"
    "  6    patch diff, archive set diff: some places differ (2: some files could not be compared)\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP)\n";
} // namespace exitCode

// Thrown by a command to end with a message (printed to stderr) and a code.
struct CommandFailure : std::runtime_error
{
    CommandFailure (int c, const std::string& message) : std::runtime_error (message), code (c) {}
    int code;
};

[[noreturn]] inline void fail (int code, const std::string& message)
{
    throw CommandFailure (code, message);
}
