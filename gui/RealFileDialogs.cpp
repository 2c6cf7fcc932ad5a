#include "gui/RealFileDialogs.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto
{

std::optional<juce::File> RealFileDialogs::chooseFileToOpen (const juce::String& title, const juce::String& patterns)
{
    juce::FileChooser chooser (title, takeStartFolder(), patterns, true);
    if (! chooser.browseForFileToOpen())
        return std::nullopt;
    return chooser.getResult();
}

std::optional<juce::File> RealFileDialogs::chooseFileToSave (const juce::String& title,
                                                             const juce::File& proposedFile,
                                                             const juce::String& patterns)
{
    takeStartFolder();
    juce::FileChooser chooser (title, proposedFile, patterns, true);
    if (! chooser.browseForFileToSave (true))
        return std::nullopt;
    return chooser.getResult();
}

std::optional<juce::File> RealFileDialogs::chooseDirectory (const juce::String& title, const juce::String& patterns)
{
    juce::FileChooser chooser (title, takeStartFolder(), patterns, true);
    if (! chooser.browseForDirectory())
        return std::nullopt;
    return chooser.getResult();
}

std::optional<juce::File> RealFileDialogs::chooseFileOrDirectory (const juce::String& title, const juce::String& patterns)
{
    juce::FileChooser chooser (title, takeStartFolder(), patterns, false);
    if (! chooser.showDialog (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::canSelectDirectories,
                              nullptr))
        return std::nullopt;
    return chooser.getResult();
}

bool RealFileDialogs::confirm (const juce::String& title, const juce::String& message, const juce::String& okText)
{
    return juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, title, message, okText,
                                               juce::translate ("Cancel"), nullptr, nullptr);
}

} // namespace kelto
