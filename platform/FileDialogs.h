#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace kelto
{

// The native file dialogs, and the questions asked before an action. Each returns the chosen file or folder, or nothing
// when the user cancelled.
class FileDialogs
{
public:
    virtual ~FileDialogs() = default;

    virtual std::optional<juce::File> chooseFileToOpen (const juce::String& title,
                                                        const juce::String& patterns) = 0;

    // Asks before replacing an existing file.
    virtual std::optional<juce::File> chooseFileToSave (const juce::String& title,
                                                        const juce::File& proposedFile,
                                                        const juce::String& patterns) = 0;

    virtual std::optional<juce::File> chooseDirectory (const juce::String& title,
                                                       const juce::String& patterns) = 0;

    // A folder or a file, whichever the user picks (Restore All takes a folder
    // of dumps or a bank file). Dialogs that cannot offer both offer a folder.
    virtual std::optional<juce::File> chooseFileOrDirectory (const juce::String& title, const juce::String& patterns)
    {
        return chooseDirectory (title, patterns);
    }

    // A folder that an action writes into: the dialog's button says what it
    // does (okText) and it can make a new folder. Dialogs that cannot word
    // their button ask as chooseDirectory does.
    virtual std::optional<juce::File> chooseFolderToWriteInto (const juce::String& title, const juce::String& okText)
    {
        juce::ignoreUnused (okText);
        return chooseDirectory (title, "*");
    }

    // chooseFileOrDirectory with its button saying what the action does.
    virtual std::optional<juce::File> chooseFileOrDirectory (const juce::String& title, const juce::String& patterns,
                                                             const juce::String& okText)
    {
        juce::ignoreUnused (okText);
        return chooseFileOrDirectory (title, patterns);
    }

    // Opens a folder in the system's file manager.
    virtual void showFolder (const juce::File& folder) { folder.startAsProcess(); }

    // The folder the next dialog opens in (an open or folder dialog; a save
    // dialog starts from its proposed file). Dialogs that do not show a
    // folder ignore it.
    virtual void startIn (const juce::File& folder) { juce::ignoreUnused (folder); }

    // A question before something that cannot be taken back: true when the user pressed
    // the button named okText, false for Cancel. Dialogs without a person go ahead.
    virtual bool confirm (const juce::String& title, const juce::String& message, const juce::String& okText)
    {
        juce::ignoreUnused (title, message, okText);
        return true;
    }
};

} // namespace kelto
