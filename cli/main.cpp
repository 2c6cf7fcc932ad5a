// keltoutil: the Kelto utility from a terminal. Same code as the window
// program below the GUI; links no GUI module and needs no display.
#include "cli/ArchiveCommands.h"
#include "cli/Device.h"
#include "cli/ExitCodes.h"
#include "cli/FirmwareCommands.h"
#include "cli/PatchCommands.h"
#include "cli/Terminal.h"
#include "common/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <vector>

namespace
{
// Edits from one word to the other: insertions, deletions, changes and the
// swap of two neighbours ("statsu" is one from "status").
size_t editDistance (const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d (a.size() + 1, std::vector<size_t> (b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
        {
            d[i][j] = std::min ({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1) });
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min (d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// When the command line names a command that does not exist, the sentence
// that says so, with the nearest known one; nothing otherwise. Only the words
// where a command stands are looked at: the first that is not an option, and
// after "patch" the next one.
std::optional<std::string> unknownCommand (const CLI::App& app, int argc, char** argv)
{
    const CLI::App* level = &app;
    std::string path;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word (argv[i]);
        if (word.empty() || word[0] == '-')
            continue;
        const auto commands = level->get_subcommands ([] (const CLI::App*) { return true; });
        if (commands.empty())
            return std::nullopt;
        const CLI::App* found = nullptr;
        for (const auto* command : commands)
            if (command->get_name() == word)
                found = command;
        if (found == nullptr)
        {
            const CLI::App* nearest = nullptr;
            size_t best = 0;
            for (const auto* command : commands)
                if (const auto d = editDistance (word, command->get_name()); nearest == nullptr || d < best)
                    nearest = command, best = d;
            std::string text = "unknown command \"" + path + word + "\"";
            if (nearest != nullptr && best <= std::max<size_t> (2, nearest->get_name().size() / 3))
                text += "; did you mean \"" + path + nearest->get_name() + "\"?";
            return text + " (keltoutil " + path + "--help lists the commands)";
        }
        path += word + " ";
        level = found;
    }
    return std::nullopt;
}
} // namespace

int main (int argc, char** argv)
{
    CLI::App app { "Updates the Kelto synthesizer's firmware and manages its patches over USB." };
    app.name ("keltoutil");
    app.set_version_flag ("--version", commands::versionText (kelto::programVersion()));
    app.require_subcommand (1);
    app.footer (std::string ("\n") + exitCode::helpText);

    commands::Options options;
    app.add_flag ("--emulated", options.emulated,
                  "Talk to an emulated Kelto inside this program instead of the real one");
    app.add_option ("--device", options.device,
                    "The Kelto to use when several are connected: its name or its number, as status lists them");

    // Each command adds itself and its options; the one that runs sets result.
    int result = exitCode::done;
    commands::setupStatus (app, options, result);
    commands::setupInfo (app, result);
    commands::setupUpdate (app, options, result);
    commands::setupPatch (app, options, result);
    commands::setupArchive (app, options, result);

    interrupt::install();

    try
    {
        app.parse (argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        if (const auto unknown = unknownCommand (app, argc, argv); unknown.has_value() && e.get_exit_code() != 0)
        {
            std::cerr << "keltoutil: " << *unknown << '\n';
            return exitCode::usage;
        }
        // --help and --version end here too, with CLI11's code 0.
        const int cliCode = app.exit (e);
        return cliCode == 0 ? exitCode::done : exitCode::usage;
    }
    catch (const CommandFailure& failure)
    {
        std::cerr << "keltoutil: " << failure.what() << '\n';
        jsonResult::print (failure.code, failure.what());
        return failure.code;
    }

    jsonResult::print (result, {});
    return result;
}
