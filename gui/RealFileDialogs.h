#pragma once

#include "platform/FileDialogs.h"

#include <utility>

namespace kelto
{

// The operating system's own file dialogs through juce::FileChooser; questions in an AlertWindow.
class RealFileDialogs final : public FileDialogs
{
public:
    void startIn (const juce::File& folder) override { startFolder = folder; }
    std::optional<juce::File> chooseFileToOpen (const juce::String& title, const juce::String& patterns) override;
    std::optional<juce::File> chooseFileToSave (const juce::String& title, const juce::File& proposedFile,
                                                const juce::String& patterns) override;
    std::optional<juce::File> chooseDirectory (const juce::String& title, const juce::String& patterns) override;
    // JUCE's own browser: the native dialogs of Linux (zenity, kdialog) and
    // Windows pick either files or folders, never both in one dialog.
    std::optional<juce::File> chooseFileOrDirectory (const juce::String& title, const juce::String& patterns) override;
    std::optional<juce::File> chooseFolderToWriteInto (const juce::String& title, const juce::String& okText) override;
    std::optional<juce::File> chooseFileOrDirectory (const juce::String& title, const juce::String& patterns,
                                                     const juce::String& okText) override;
    // A modal warning box with okText and Cancel.
    bool confirm (const juce::String& title, const juce::String& message, const juce::String& okText) override;

private:
    // JUCE's own browser in a dialog whose button reads okText.
    std::optional<juce::File> browse (const juce::String& title, int flags, const juce::String& patterns, const juce::String& okText);
    juce::File takeStartFolder() { return std::exchange (startFolder, juce::File()); }
    juce::File startFolder;
};

} // namespace kelto
