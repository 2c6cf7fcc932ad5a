#pragma once

#include "RecordingSleepInhibitor.h"

// Helpers for the GUI tests, on top of TestSupport.h: the GUI on the emulated
// Kelto, the application object on it, keys typed into text boxes, and the
// window system.

#include "TestSupport.h"
#include "app/KeltoUtilApplication.h"
#include "emulator/EmulatedKelto.h"
#include "gui/GUI.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kelto::test
{

// What a GUI talks to in the tests: the emulated Kelto behind both seams (MIDI
// and USB HID), file dialogs that answer from the test, and a scratch folder
// for the files a test writes; the settings the GUI keeps go to another.
struct EmulatedSeams
{
    emu::EmulatedKelto kelto;
    ScriptedFileDialogs dialogs;
    TempFolder folder;
    TempFolder settingsFolder; // apart, so that no test finds the file among its own
    RecordingSleepInhibitor sleep; // what long work asked of the system

    // What the GUI remembers goes to a settings file of its own scratch folder,
    // the patches it backs up beside it: never into the user's own.
    Seams seams() { return { kelto, kelto, dialogs, settingsFolder.getFile ("KeltoUtil.settings"), backupRoot(), &sleep }; }
    juce::File backupRoot() const { return settingsFolder.getFile ("Backups"); }
};

// The window program's main component on those seams, driven with the real
// message loop. Not on the desktop until shown.
struct EmulatedGui : EmulatedSeams
{
    // The GUI goes first. The working directory is put back as it was: Dump
    // All moves it, and later tests must not inherit that.
    ~EmulatedGui();

    // A fresh GUI in place of the last one; it looks for the Kelto at once, as
    // in the program.
    GUI& start();

    // Puts the GUI on the desktop with tab `tab` in front and waits until that
    // page shows. Returns whether it did.
    bool show (int tab = 0);

    // The console's text, and what came into it since mark().
    juce::String console() const { return gui->getConsole().getText(); }
    void mark() { consoleMark = console().length(); }
    juce::String logged() const { return console().substring (consoleMark); }

    std::unique_ptr<GUI> gui;

private:
    const juce::File savedWorkingDirectory = juce::File::getCurrentWorkingDirectory();
    int consoleMark = 0;
};

// Runs the message loop until the program has looked for the Kelto `passes`
// more times: its detection lists the ports on each pass (a burst of calls,
// once a second), so a test that checks what stays the same across passes
// waits for them rather than for a time that a loaded machine may not fill.
bool waitForDetectionPasses (emu::EmulatedKelto& kelto, int passes, int timeoutMs = 10000);

// The same as a gtest fixture: derive from it and call start().
class GuiTest : public ::testing::Test, public EmulatedGui
{
};

// The application object (main window, quit requests) on emulated seams.
class EmulatedApp : public KeltoUtilApplication
{
public:
    explicit EmulatedApp (EmulatedSeams& s) : kelto (s.kelto), dialogs (s.dialogs), on (s) {}

    emu::EmulatedKelto& kelto;
    ScriptedFileDialogs& dialogs;

protected:
    Seams createSeams() override { return on.seams(); }
    void releaseSeams() override {}

private:
    EmulatedSeams& on;
};

// A key as the window system delivers it: to the focused text box, through its
// peer. The box takes the keyboard focus first; the test fails if it cannot.
void press (juce::TextEditor& box, const juce::KeyPress& key);

// Each character of keys as a key of its own.
void typeKeys (juce::TextEditor& box, const juce::String& keys);

// The shortcut that selects the whole text.
void selectAll (juce::TextEditor& box);

#if JUCE_LINUX
// A JUCE application installs its own X error handler; a test program is not
// one, so without this a bare X server (no window manager, hence no WM_STATE
// atom) would end the process on the first property query of a new window.
void ignoreXErrors();

// What the X server shows of a window right now, as 0xRRGGBB per pixel, row
// by row; empty when it cannot be read. On a server without a compositor this
// is exactly what the user sees, stale areas included.
std::vector<uint32_t> grabWindowPixels (unsigned long window, int width, int height);

// Makes sure WM_PROTOCOLS and WM_DELETE_WINDOW exist before JUCE opens its
// display: on a bare X server JUCE announces the close protocol only then.
void internCloseAtoms();

// What a window manager's close button sends: WM_DELETE_WINDOW to the window,
// from a connection of its own. Returns once the server has passed it on.
bool sendCloseRequest (unsigned long window);
#endif

} // namespace kelto::test
