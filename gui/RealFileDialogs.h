#pragma once

#include "platform/FileDialogs.h"

namespace kelto
{

// The operating system's own file dialogs through juce::FileChooser.
class RealFileDialogs final : public FileDialogs
{
public:
    std::optional<juce::File> chooseFileToOpen (const juce::String& title, const juce::String& patterns) override;
    std::optional<juce::File> chooseFileToSave (const juce::String& title, const juce::File& proposedFile,
                                                const juce::String& patterns) override;
    std::optional<juce::File> chooseDirectory (const juce::String& title, const juce::String& patterns) override;
};

} // namespace kelto
