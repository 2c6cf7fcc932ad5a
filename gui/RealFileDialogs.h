#pragma once

#include "platform/RealPlatform.h"
#include "platform/Seams.h"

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

// The three real seams together, as the product executable uses them.
struct RealPlatform
{
    RealMidiPorts midi;
    RealHidBus hid;
    RealFileDialogs dialogs;

    Seams seams() { return { midi, hid, dialogs }; }
};

} // namespace kelto
