// keltoutil: the Kelto utility from a terminal. Same code as the window
// program below the GUI; links no GUI module and needs no display.
#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "cli/Terminal.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

namespace
{
std::optional<std::string> given (const CLI::Option* option, const std::string& value)
{
    return option->count() > 0 ? std::optional<std::string> (value) : std::nullopt;
}
} // namespace

int main (int argc, char** argv)
{
    CLI::App app { "Updates the Kelto synthesizer's firmware and manages its patches over USB." };
    app.name ("keltoutil");
    app.set_version_flag ("--version", commands::versionText (KELTO_VERSION));
    app.require_subcommand (1);
    app.footer (std::string ("\n") + exitCode::helpText);

    commands::Options options;
    app.add_flag ("--emulated", options.emulated,
                  "Talk to an emulated Kelto inside this program instead of the real one");

    bool json = false;
    std::string file, bank, slot, directory, output, newBank, newSlot, newName;
    double waitSeconds = 0, timeoutSeconds = 5, quietSeconds = 2;
    int result = exitCode::done;

    auto* status = app.add_subcommand ("status", "Say whether the Kelto is connected, in update mode or absent, and name its ports");
    status->add_flag ("--json", json, "Print one JSON object");
    status->callback ([&] { result = commands::status (options, json); });

    auto* info = app.add_subcommand ("info", "Read a firmware HEX file and show what it holds");
    info->add_option ("FILE", file, "Intel HEX file")->required();
    info->add_flag ("--json", json, "Print one JSON object");
    info->callback ([&] { result = commands::info (file, json); });

    auto* update = app.add_subcommand ("update", "Send main-board or voice-card firmware to the Kelto, as the file's tag says");
    update->add_option ("FILE", file, "Intel HEX file")->required();
    update->add_option ("--wait", waitSeconds, "Wait this long for the Kelto to be in the state the update needs (default 0)")
        ->check (CLI::NonNegativeNumber);
    update->callback ([&] { result = commands::update (options, file, waitSeconds); });

    auto* patch = app.add_subcommand ("patch", "Fetch, send, dump and restore patches over MIDI");
    patch->require_subcommand (1);

    auto* get = patch->add_subcommand ("get", "Fetch one patch and write it to a .syx file");
    get->add_option ("BANK", bank, "Bank letter, A to F")->required();
    get->add_option ("SLOT", slot, "Slot number, 0 to 63")->required();
    auto* outputOption = get->add_option ("-o", output, "File or folder to write to (default: the current folder)");
    get->add_option ("--timeout", timeoutSeconds, "Wait this long for the patch (default 5)")->check (CLI::NonNegativeNumber);
    get->callback ([&] { result = commands::patchGet (options, bank, slot, given (outputOption, output), timeoutSeconds); });

    auto* send = patch->add_subcommand ("send", "Send a .syx patch file to the Kelto, optionally to another place or under another name");
    send->add_option ("FILE", file, ".syx patch file")->required();
    auto* bankOption = send->add_option ("--bank", newBank, "Bank letter to send it to, A to F");
    auto* slotOption = send->add_option ("--slot", newSlot, "Slot to send it to, 0 to 63");
    auto* nameOption = send->add_option ("--name", newName, "New name, at most 16 characters");
    send->callback ([&] {
        result = commands::patchSend (options, file, given (bankOption, newBank), given (slotOption, newSlot),
                                      given (nameOption, newName));
    });

    auto* dumpAll = patch->add_subcommand ("dump-all", "Ask for every patch and write each into a folder");
    dumpAll->add_option ("DIR", directory, "Folder for the .syx files (made if missing)")->required();
    dumpAll->add_option ("--quiet-time", quietSeconds, "End when no patch came for this long (default 2)")
        ->check (CLI::NonNegativeNumber);
    dumpAll->callback ([&] { result = commands::patchDumpAll (options, directory, quietSeconds); });

    bool noVerify = false;
    auto* restore = patch->add_subcommand ("restore", "Send every patch dump in a folder back to the Kelto, each read back and compared");
    restore->add_option ("DIR", directory, "Folder of .syx patch dumps, one for each bank and slot")->required();
    restore->add_flag ("--no-verify", noVerify, "Send only; do not read each patch back");
    restore->footer ("\nExits 0 when every patch was sent (and read back identical), 2 when the folder holds no\n"
                     "patch dump or two files for one bank and slot (nothing is sent then), 3 when the Kelto\n"
                     "is absent or went away, 4 when a patch read back different, 5 when a read-back did not\n"
                     "come in time (4 wins over 5), 130 on Ctrl-C, which stops between two patches.");
    restore->callback ([&] { result = commands::patchRestore (options, directory, ! noVerify); });

    interrupt::install();

    try
    {
        app.parse (argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        // --help and --version end here too, with CLI11's code 0.
        const int cliCode = app.exit (e);
        return cliCode == 0 ? exitCode::done : exitCode::usage;
    }
    catch (const CommandFailure& failure)
    {
        std::cerr << "keltoutil: " << failure.what() << '\n';
        return failure.code;
    }

    return result;
}
