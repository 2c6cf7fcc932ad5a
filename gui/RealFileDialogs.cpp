/*
 * Shows modal dialogs and turns each outcome into a plain result: the chosen file, nullopt when
 * the user cancels, or a bool for the confirmation. A folder set with startIn serves one dialog,
 * because takeStartFolder empties it as it hands it over. Dialogs that name their own button go
 * through browse, which builds JUCE's browser by hand so that the button can be reworded before
 * the box is shown.
 */
#include "gui/RealFileDialogs.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kelto
{

std::optional<juce::File> RealFileDialogs::chooseFileToOpen (const juce::String& title, const juce::String& patterns)
{
    // The last argument asks for the system's native dialog. An empty start folder is allowed and
    // leaves the starting place to the chooser.
    juce::FileChooser chooser (title, takeStartFolder(), patterns, true);
    if (! chooser.browseForFileToOpen())
        return std::nullopt;
    return chooser.getResult();
}

std::optional<juce::File> RealFileDialogs::chooseFileToSave (const juce::String& title,
                                                             const juce::File& proposedFile,
                                                             const juce::String& patterns)
{
    // The proposed file already says where to start, so the waiting folder is dropped here; left
    // in place, it would steer the next, unrelated dialog.
    takeStartFolder();
    juce::FileChooser chooser (title, proposedFile, patterns, true);
    // The argument true makes the dialog ask before an existing file is chosen for overwriting.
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

std::optional<juce::File> RealFileDialogs::browse (const juce::String& title, int flags, const juce::String& patterns,
                                                   const juce::String& okText)
{
    auto start = takeStartFolder();
    // With no start folder set, or one that has since been removed, browsing begins in the working
    // directory.
    if (! start.isDirectory())
        start = juce::File::getCurrentWorkingDirectory();
    // The patterns apply to files, while "*" keeps every folder visible for navigating. The
    // browser holds a pointer to this filter and the box a reference to the browser, so the
    // declaration order matters: they are destroyed in reverse.
    juce::WildcardFileFilter filter (patterns, "*", patterns);
    juce::FileBrowserComponent browser (flags, start, &filter, nullptr);
    juce::FileChooserDialogBox box (title, {}, browser, false, juce::Colours::lightgrey);
    // JUCE words the button by the mode ("Open", "Choose"); it is the only
    // button that reads so, and says here what the action does.
    const auto verb = browser.getActionVerb();
    for (auto* child : box.getContentComponent()->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == verb)
            button->setButtonText (okText);
    if (! box.show())
        return std::nullopt;
    return browser.getSelectedFile (0);
}

std::optional<juce::File> RealFileDialogs::chooseFolderToWriteInto (const juce::String& title, const juce::String& okText)
{
    // Save mode is the one in which JUCE's browser offers "New Folder".
    return browse (title, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectDirectories, "*", okText);
}

std::optional<juce::File> RealFileDialogs::chooseFileOrDirectory (const juce::String& title, const juce::String& patterns,
                                                                  const juce::String& okText)
{
    return browse (title,
                   juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                       | juce::FileBrowserComponent::canSelectDirectories,
                   patterns, okText);
}

bool RealFileDialogs::confirm (const juce::String& title, const juce::String& message, const juce::String& okText)
{
    // With no callback given, the call waits for the answer; dismissing the box counts as Cancel
    // and gives false.
    return juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, title, message, okText,
                                               juce::translate ("Cancel"), nullptr, nullptr);
}

} // namespace kelto
