#pragma once

// Helpers for every test program, the core's included: the message loop, file
// dialogs that answer from the test, scratch folders. JUCE's core and events
// modules only; the GUI tests' own helpers are in GuiTestSupport.h.

#include "platform/FileDialogs.h"

#include <juce_events/juce_events.h>

#include <deque>
#include <functional>

namespace kelto::test
{

// Runs the real message loop until the condition holds or the time is up.
// Returns whether the condition held.
bool runUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

// Runs the message loop for a while, handling whatever arrives.
void runFor (int milliseconds);

// File dialogs that answer with prepared results, first in first out, and
// remember how they were asked. An empty queue answers "cancelled".
class ScriptedFileDialogs : public FileDialogs
{
public:
    struct Request
    {
        juce::String kind; // "open", "save", "directory" or "fileOrDirectory"
        juce::String title;
        juce::String patterns;
        juce::File proposedFile;
        juce::File startFolder; // as given to startIn before the dialog; empty for none
        juce::String okText;    // the button's words, where the dialog was given them
    };

    void startIn (const juce::File& folder) override { nextStartFolder = folder; }

    void answer (std::optional<juce::File> result) { answers.push_back (std::move (result)); }
    void cancelNext() { answers.push_back (std::nullopt); }

    std::optional<juce::File> chooseFileToOpen (const juce::String& title, const juce::String& patterns) override;
    std::optional<juce::File> chooseFileToSave (const juce::String& title, const juce::File& proposedFile,
                                                const juce::String& patterns) override;
    std::optional<juce::File> chooseDirectory (const juce::String& title, const juce::String& patterns) override;
    std::optional<juce::File> chooseFileOrDirectory (const juce::String& title, const juce::String& patterns) override;
    std::optional<juce::File> chooseFolderToWriteInto (const juce::String& title, const juce::String& okText) override;
    std::optional<juce::File> chooseFileOrDirectory (const juce::String& title, const juce::String& patterns,
                                                     const juce::String& okText) override;
    // Folders shown in the file manager, instead of opening one.
    void showFolder (const juce::File& folder) override { shownFolders.push_back (folder); }
    std::vector<juce::File> shownFolders;

    std::vector<Request> requests;

    // Questions: answered from answerConfirm's queue, first in first out; an empty queue
    // answers yes, so a test that does not care goes on as if the user agreed.
    struct Question
    {
        juce::String title;
        juce::String message;
        juce::String okText;
    };
    void answerConfirm (bool yes) { confirmAnswers.push_back (yes); }
    bool confirm (const juce::String& title, const juce::String& message, const juce::String& okText) override;
    std::vector<Question> questions;

private:
    std::deque<bool> confirmAnswers;
    juce::File nextStartFolder;
    std::optional<juce::File> next (Request r);
    std::deque<std::optional<juce::File>> answers;
};

// A fresh, empty folder that is deleted again with this object.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    juce::File getFile (const juce::String& name) const { return folder.getChildFile (name); }
    const juce::File& get() const { return folder; }

private:
    juce::File folder;
};

// Path of a file in tests/fixtures.
juce::File fixture (const juce::String& name);

// What main() does in every test program: gtest inside an initialised JUCE,
// the message thread being the test thread, as in the program itself.
int runAllTests (int argc, char** argv);

} // namespace kelto::test
