// keltoutil: the Kelto utility from a terminal. Same code as the window
// program below the GUI; links no GUI module and needs no display.
#include "cli/ExitCodes.h"
#include "cli/FirmwareCommands.h"
#include "cli/PatchCommands.h"
#include "cli/Terminal.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main (int argc, char** argv)
{
    CLI::App app { "Updates the Kelto synthesizer's firmware and manages its patches over USB." };
    app.name ("keltoutil");
    app.set_version_flag ("--version", "keltoutil " KELTO_VERSION);
    app.require_subcommand (1);
    app.footer (std::string ("\n") + exitCode::helpText);

    commands::Options options;
    app.add_flag ("--emulated", options.emulated,
                  "Talk to an emulated Kelto inside this program instead of the real one");

    // Each command adds itself and its options; the one that runs sets result.
    int result = exitCode::done;
    commands::setupStatus (app, options, result);
    commands::setupInfo (app, result);
    commands::setupUpdate (app, options, result);
    commands::setupPatch (app, options, result);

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
