#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

class GUI;

// Every action of the window that has a key, in one table: its name as the menus
// and the shortcuts list show it, what it does, its keys, when it can run and
// what it runs. The GUI registers the whole table with its command manager, so
// a new command is one more entry here (and its id below).
namespace keyCommands
{
enum : juce::CommandID
{
    openFirmware = 0x4b5501,
    updateFirmware,
    loadPatchFile,
    savePatchFile,
    loadFromSynth,
    sendToSynth,
    dumpAll,
    restoreAll,
    openLibrary,
    filterLibrary,
    readAll,
    sendChanges,
    undoLastSend,
    discardChange,
    renamePlace,
    copyPlace,
    cutPlace,
    pastePlace,
    nextTab,
    previousTab,
    firmwareTab,
    patchTab,
    saveLog,
    closeWindow,
    showShortcuts,
    zoomIn,
    zoomOut,
    actualSize,
    openArchive
};

struct Command
{
    juce::CommandID id;
    juce::String name;
    juce::String description;
    juce::String category;
    std::vector<juce::KeyPress> keys;
    std::function<bool (GUI&)> canRun; // empty: always
    std::function<void (GUI&)> run;
};

const std::vector<Command>& all();
const Command* find (juce::CommandID id);

// The first key of a command as the menus show it ("Ctrl + X"), or empty.
juce::String keyText (juce::CommandID id);

// The shortcuts list: every command with its keys, by category, one line each.
juce::String shortcutsText (juce::ApplicationCommandManager& manager);
} // namespace keyCommands
