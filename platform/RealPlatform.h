#pragma once

#include "platform/Seams.h"

#include <map>
#include <vector>

namespace kelto
{

// MIDI through JUCE's AudioDeviceManager, MidiInput and MidiOutput.
class RealMidiPorts final : public MidiPorts
{
public:
    RealMidiPorts();
    ~RealMidiPorts() override;

    juce::StringArray getInputNames() override;
    juce::StringArray getOutputNames() override;
    bool isInputEnabled (const juce::String& name) override;
    void enableInput (const juce::String& name) override;
    void addInputCallback (const juce::String& name, juce::MidiInputCallback* callback) override;
    void removeInputCallback (const juce::String& name, juce::MidiInputCallback* callback) override;
    std::unique_ptr<MidiOutputPort> openOutput (int index) override;

private:
    juce::String inputIdentifierFor (const juce::String& name) const;
    void closeVanishedInputs (const juce::Array<juce::MidiDeviceInfo>& present);

    // Never initialised for audio: it only opens MIDI inputs and routes their messages.
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;

    // An input is found by name but opened and registered under its identifier, which
    // changes when the device comes back under a new ALSA client number. These remember
    // the identifier each was opened and registered under, so that is what gets undone.
    std::map<juce::String, juce::String> enabledInputs; // name -> identifier
    struct Registration
    {
        juce::String name, identifier;
        juce::MidiInputCallback* callback;
    };
    std::vector<Registration> registrations;
};

// USB HID through hidapi.
class RealHidBus final : public HidBus
{
public:
    RealHidBus();
    ~RealHidBus() override;

    bool enumerate (uint16_t vendorId, uint16_t productId) override;
    std::unique_ptr<HidDevice> open (uint16_t vendorId, uint16_t productId) override;
};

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
