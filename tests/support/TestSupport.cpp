#include "TestSupport.h"

#include "journal/Journal.h"
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

namespace kelto::test
{

namespace
{
// A new folder of the system's temporary folder that no other process has:
// test programs run side by side (ctest -j), and getNonexistentChildFile
// followed by createDirectory lets two of them pick the same free name and
// then delete each other's files (seen: a private D-Bus daemon's socket gone
// under its test). A random name makes that as good as impossible.
juce::File newScratchFolder (const juce::String& stem)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    for (;;)
    {
        const auto folder = temp.getChildFile (stem + "-" + juce::Uuid().toString().substring (0, 16));
        if (! folder.exists() && folder.createDirectory().wasOk())
            return folder;
    }
}

// How much longer a wait for a state may take here. The Windows build's suite
// runs under Wine, where a new window, a file write or a message round trip
// costs several times what it does natively (a window program starts in about
// 20 s on a busy machine): its bounds are six times as long. Only a test that
// fails waits them out.
int boundFor (int timeoutMs)
{
   #if JUCE_WINDOWS
    return timeoutMs * 6;
   #else
    return timeoutMs;
   #endif
}
} // namespace

bool runUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) boundFor (timeoutMs);
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

void runFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

std::optional<juce::File> ScriptedFileDialogs::next (Request r)
{
    r.startFolder = std::exchange (nextStartFolder, juce::File());
    requests.push_back (std::move (r));
    if (answers.empty())
        return std::nullopt;
    auto result = answers.front();
    answers.pop_front();
    return result;
}

std::optional<juce::File> ScriptedFileDialogs::chooseFileToOpen (const juce::String& title, const juce::String& patterns)
{
    return next ({ "open", title, patterns, {} });
}

std::optional<juce::File> ScriptedFileDialogs::chooseFileToSave (const juce::String& title,
                                                                 const juce::File& proposedFile,
                                                                 const juce::String& patterns)
{
    return next ({ "save", title, patterns, proposedFile });
}

std::optional<juce::File> ScriptedFileDialogs::chooseDirectory (const juce::String& title, const juce::String& patterns)
{
    return next ({ "directory", title, patterns, {} });
}

std::optional<juce::File> ScriptedFileDialogs::chooseFileOrDirectory (const juce::String& title, const juce::String& patterns)
{
    return next ({ "fileOrDirectory", title, patterns, {} });
}

std::optional<juce::File> ScriptedFileDialogs::chooseFolderToWriteInto (const juce::String& title, const juce::String& okText)
{
    return next ({ "folderToWrite", title, "*", {}, {}, okText });
}

std::optional<juce::File> ScriptedFileDialogs::chooseFileOrDirectory (const juce::String& title, const juce::String& patterns,
                                                                      const juce::String& okText)
{
    return next ({ "fileOrDirectory", title, patterns, {}, {}, okText });
}

bool ScriptedFileDialogs::confirm (const juce::String& title, const juce::String& message, const juce::String& okText)
{
    questions.push_back ({ title, message, okText });
    if (confirmAnswers.empty())
        return true;
    const bool yes = confirmAnswers.front();
    confirmAnswers.pop_front();
    return yes;
}

TempFolder::TempFolder()
{
    folder = newScratchFolder ("kelto-test");
}

TempFolder::~TempFolder()
{
    folder.setReadOnly (false, true);
    folder.deleteRecursively();
}

juce::File fixture (const juce::String& name)
{
    return juce::File (KELTO_TEST_FIXTURES).getChildFile (name);
}

int runAllTests (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce; // juce_events: the message manager, no window system
    // What the program journals goes to a scratch folder, never the user's own.
    const auto journalFolder = newScratchFolder ("kelto-test-journal");
    Journal::get().useFolder (journalFolder);
   #if JUCE_LINUX || JUCE_BSD
    // The window program opens the user's patch archive; under test it must
    // be a scratch one, whatever the test starts.
    TempFolder data;
    ::setenv ("XDG_DATA_HOME", data.get().getFullPathName().toRawUTF8(), 1);
   #endif
    const int result = RUN_ALL_TESTS();
    Journal::get().flush();
    journalFolder.deleteRecursively();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}

} // namespace kelto::test
