#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <optional>

// What the program remembers between runs: the last folder of each action and
// where each window stood. One JUCE PropertiesFile, in the user's settings
// folder unless another file is given (the tests give a scratch one).
class KeltoSettings
{
public:
    // An empty file means the user's own: KeltoUtil/KeltoUtil.settings in the
    // settings folder of the system.
    explicit KeltoSettings (const juce::File& file = {});
    ~KeltoSettings();

    static juce::File userSettingsFile();
    juce::File getFile() const;

    // The folder the action's dialog last ended in, or none when it never did or
    // the folder has gone since.
    std::optional<juce::File> folderFor (const juce::String& action) const;
    // Keeps chosen (a folder) or its folder (a file) for the action and saves at
    // once. False when the settings file could not be written.
    bool rememberFolder (const juce::String& action, const juce::File& chosen);

    // A window's top-left corner on the desktop, as last kept.
    std::optional<juce::Point<int>> windowPosition (const juce::String& window) const;
    bool rememberWindowPosition (const juce::String& window, juce::Point<int> topLeft);

    // The window's zoom (1 for 100 %) and its palette's name, as last kept;
    // empty text when none was.
    juce::String appearanceValue (const juce::String& name) const;
    bool rememberAppearance (const juce::String& name, const juce::String& value);

    // Of several Keltos, the one last chosen, by its name ("Kelto MIDI 1 #2");
    // empty when none was.
    juce::String chosenKelto() const;
    bool rememberChosenKelto (const juce::String& name);

private:
    std::unique_ptr<juce::PropertiesFile> properties;

    JUCE_DECLARE_NON_COPYABLE (KeltoSettings)
};
