// Opens the emulated edition's main window on an emulated Kelto, walks it
// through its states by clicking its own buttons, and grabs the whole screen
// after each with ImageMagick's `import -window root`. Meant to run on an X
// server of its own (scripts/screenshots.sh starts one).
//
//   KeltoScreenshots <output folder> <hex fixture folder>
//
// With KELTO_SCREENSHOT_APPEARANCE="<palette> <zoom>" (palette as the settings
// keep it: dark, light, highContrast; zoom 1 for 100 %) the window starts with
// that palette and zoom and only the first six shots are taken, each named
// "<palette>-<zoom in %>-<shot>".

#include "app/KeltoUtilApplication.h"
#include "emulator/EmulatedKelto.h"
#include "gui/firmware/firmwarePage.h"
#include "gui/Appearance.h"
#include "gui/GUI.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/ArchiveWindow.h"
#include "gui/patch/patchPage.h"
#include "archive/PatchArchive.h"

#include <deque>
#include <functional>
#include <iostream>

namespace
{
// File dialogs that answer with prepared files, in order; empty means cancelled.
class PreparedDialogs : public kelto::FileDialogs
{
public:
    void answer (const juce::File& f) { answers.push_back (f); }

    std::optional<juce::File> chooseFileToOpen (const juce::String&, const juce::String&) override { return next(); }
    std::optional<juce::File> chooseFileToSave (const juce::String&, const juce::File&, const juce::String&) override
    {
        return next();
    }
    std::optional<juce::File> chooseDirectory (const juce::String&, const juce::String&) override { return next(); }

    // The question as the program shows it (RealFileDialogs::confirm), up
    // until a step answers it with answerQuestion.
    bool confirm (const juce::String& title, const juce::String& message, const juce::String& okText) override
    {
        if (! showQuestions)
            return true;
        asking = true;
        const bool yes = juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, title, message, okText,
                                                             juce::translate ("Cancel"), nullptr, nullptr);
        asking = false;
        return yes;
    }

    static bool answerQuestion (bool yes)
    {
        auto* modal = juce::ModalComponentManager::getInstance()->getModalComponent (0);
        if (dynamic_cast<juce::AlertWindow*> (modal) == nullptr)
            return false;
        modal->exitModalState (yes ? 1 : 0);
        return true;
    }

    bool showQuestions = false; // false: every question is answered yes, unseen
    bool asking = false;

private:
    std::optional<juce::File> next()
    {
        if (answers.empty())
            return std::nullopt;
        auto f = answers.front();
        answers.pop_front();
        return f;
    }

    std::deque<juce::File> answers;
};

constexpr int kPollMs = 50;
constexpr int kSettleMs = 700;     // for repaints to reach the screen before a grab
constexpr int kStepTimeoutMs = 30000;
} // namespace

class KeltoScreenshotsApplication : public KeltoUtilApplication,
                                    private juce::Timer
{
public:
    void initialise (const juce::String& commandLine) override
    {
        const auto args = getCommandLineParameterArray();
        if (args.size() < 2)
        {
            std::cerr << "usage: KeltoScreenshots <output folder> <hex fixture folder>\n";
            setApplicationReturnValue (2);
            quit();
            return;
        }

        outputFolder = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
        hexFolder = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);
        outputFolder.createDirectory();

        voiceCardFile = makeVoiceCardFile (hexFolder.getChildFile ("vc2.hex"));
        if (voiceCardFile == juce::File())
        {
            std::cerr << "screenshots: cannot read " << hexFolder.getChildFile ("vc2.hex").getFullPathName() << "\n";
            setApplicationReturnValue (2);
            quit();
            return;
        }

        KeltoUtilApplication::initialise (commandLine);
        buildScript();
        stepStarted = juce::Time::getMillisecondCounter();
        startTimer (kPollMs);
    }

    void shutdown() override
    {
        stopTimer();
        KeltoUtilApplication::shutdown();
        scratch.deleteRecursively();
    }

protected:
    kelto::Seams createSeams() override
    {
        kelto = std::make_unique<kelto::emu::EmulatedKelto>();
        // What the window remembers, and the patches a send backs up, stay out
        // of the user's own folders; nothing is taken from an earlier run (a
        // window position remembered on a larger screen would put the window
        // beside this one).
        scratch.deleteRecursively();
        scratch.createDirectory();
        const auto settingsFile = scratch.getChildFile ("KeltoUtil.settings");
        if (const auto appearanceArg = juce::SystemStats::getEnvironmentVariable ("KELTO_SCREENSHOT_APPEARANCE", {}); appearanceArg.isNotEmpty())
        {
            const auto parts = juce::StringArray::fromTokens (appearanceArg, " ", {});
            KeltoSettings settings (settingsFile);
            settings.rememberAppearance ("palette", parts[0]);
            settings.rememberAppearance ("zoom", parts[1]);
            shotPrefix = parts[0] + "-" + juce::String (juce::roundToInt (parts[1].getFloatValue() * 100.0f)) + "-";
        }
        return { *kelto, *kelto, dialogs, settingsFile, scratch.getChildFile ("Backups") };
    }

    void releaseSeams() override { kelto.reset(); }

    // What the walk records stays out of the user's own archive.
    juce::File archiveFile() override { return scratch.getChildFile ("archive.sqlite"); }

private:
    // The fixture's voice-card image (32-byte blocks) grown to four blocks, so
    // that the update runs for about two and a half seconds and its strip
    // fills in steps.
    static juce::File makeVoiceCardFile (const juce::File& fixture)
    {
        juce::StringArray records;
        records.addLines (fixture.loadFileAsString());
        records.removeEmptyStrings();
        if (records.size() < 2 || ! records[records.size() - 1].startsWith (":00000001"))
            return {};
        records.remove (records.size() - 1); // the end record

        for (int address = 0x20; address < 0x80; address += 16)
        {
            juce::String line = ":10" + juce::String::toHexString (address).paddedLeft ('0', 4).toUpperCase() + "00";
            int sum = 0x10 + (address >> 8) + (address & 0xFF);
            for (int i = 0; i < 16; ++i)
            {
                const int byte = (address + i * 7) & 0xFF;
                sum += byte;
                line << juce::String::toHexString (byte).paddedLeft ('0', 2).toUpperCase();
            }
            line << juce::String::toHexString ((0x100 - (sum & 0xFF)) & 0xFF).paddedLeft ('0', 2).toUpperCase();
            records.add (line);
        }
        records.add (":00000001FF");

        auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("KeltoScreenshots")
                        .getChildFile ("voicecard.hex");
        file.getParentDirectory().createDirectory();
        if (! file.replaceWithText (records.joinIntoString ("\r\n") + "\r\n"))
            return {};
        return file;
    }

    // A step runs once its wait is over and repeats until it reports done.
    struct Step
    {
        juce::String what;
        int waitMs;
        std::function<bool()> action;
    };

    GUI& gui() { return *dynamic_cast<GUI*> (getMainWindow()->getContentComponent()); }

    static bool anyModal() { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }

    // Without a window manager, a closed window can leave its pixels behind on
    // the root until the window below repaints, so every shot repaints first.
    void addShot (const juce::String& name, int waitMs)
    {
        steps.push_back ({ name + " (repaint)", waitMs, []
                           {
                               for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
                                   juce::Desktop::getInstance().getComponent (i)->repaint();
                               return true;
                           } });
        steps.push_back ({ name, kSettleMs, [this, name] { return grab (shotPrefix + name); } });
    }

    bool grab (const juce::String& name)
    {
        const auto file = outputFolder.getChildFile (name + ".png");
        juce::ChildProcess import;
        if (! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() })
            || ! import.waitForProcessToFinish (20000) || import.getExitCode() != 0 || ! file.existsAsFile())
        {
            fail ("could not grab the screen into " + file.getFullPathName());
            return true;
        }
        std::cout << file.getFullPathName() << "\n";
        return true;
    }

    void buildScript()
    {
        auto& fw = gui().getFirmwarePage();
        auto& pp = gui().getPatchPage();
        auto& tabs = gui().getTabs();

        steps = {
            { "status line", 1500, [this] { return gui().getStatusLabel().getText().isNotEmpty(); } },
        };
        addShot ("01-firmware-tab", 0);

        steps.push_back ({ "patch tab", 0, [&tabs] { tabs.setCurrentTabIndex (1); return true; } });
        addShot ("02-patch-tab", 0);

        steps.push_back ({ "open a voice-card file", 0, [this, &tabs, &fw]
                           {
                               tabs.setCurrentTabIndex (0);
                               dialogs.answer (voiceCardFile);
                               fw.getOpenButton().triggerClick();
                               return true;
                           } });
        steps.push_back ({ "file loaded", 0, [&fw] { return fw.isVoiceCardImageLoaded(); } });
        addShot ("03-firmware-loaded", 0);

        steps.push_back ({ "fetch a patch", 0, [&tabs, &pp]
                           {
                               tabs.setCurrentTabIndex (1);
                               pp.getBankBox().setText ("B");
                               pp.getSlotBox().setText ("12");
                               return true;
                           } });
        steps.push_back ({ "request it", 300, [&pp] { pp.getLoadFromSynthButton().triggerClick(); return true; } });
        steps.push_back ({ "patch arrived", 0, [&pp] { return pp.getNameBox().getText().isNotEmpty(); } });
        addShot ("04-patch-fetched", 0);

        // The voice-card stream pauses 500 ms after each message: the window
        // stays up for about 2.5 seconds, and by 1.7 s the strip is half full.
        steps.push_back ({ "start the update", 0, [&tabs, &fw]
                           {
                               tabs.setCurrentTabIndex (0);
                               fw.getUpdateButton().triggerClick();
                               return true;
                           } });
        steps.push_back ({ "progress window up", 0, [] { return anyModal(); } });
        steps.push_back ({ "05-progress", 1700, [this] { return grab (shotPrefix + "05-progress"); } });
        steps.push_back ({ "update over", 0, [this] { return ! anyModal() && ! gui().updateInProgress; } });
        addShot ("06-firmware-updated", 300);
        if (shotPrefix.isNotEmpty())
            return;

        // The Patch Library with edits not yet sent, and the confirmation that
        // lists what they overwrite. Both are larger than this screen, so they
        // are taken as the windows paint themselves.
        steps.push_back ({ "open the library", 0, [&tabs, &pp]
                           {
                               tabs.setCurrentTabIndex (1);
                               auto& w = pp.openLibrary();
                               w.setSize (924, 560);
                               w.getView().readAll();
                               return true;
                           } });
        steps.push_back ({ "library read", 0, [&pp] { return ! pp.getLibraryWindow()->getView().isBusy()
                                                            && pp.getLibraryWindow()->getView().getLibrary().countRead() == 384; } });
        steps.push_back ({ "edit", 300, [&pp]
                           {
                               auto& view = pp.getLibraryWindow()->getView();
                               view.getGrid().dropOnto (2, 4, false);
                               view.getGrid().dropOnto (70, 75, true);
                               view.getLibrary().rename (130, "Warm Pad 2");
                               view.getGrid().marked = {};
                               view.getGrid().selected = { 130 };
                               view.refresh();
                               return true;
                           } });
        steps.push_back ({ "07-library-pending", 500, [this, &pp] { return snapshot ("07-library-pending", pp.getLibraryWindow()->getView()); } });
        steps.push_back ({ "confirm", 0, [&pp] { pp.getLibraryWindow()->getView().sendChanges(); return true; } });
        steps.push_back ({ "confirmation up", 0, [&pp] { return pp.getLibraryWindow()->getView().getConfirmation() != nullptr; } });
        steps.push_back ({ "08-library-confirm", 500, [this, &pp] { return snapshot ("08-library-confirm", *pp.getLibraryWindow()->getView().getConfirmation()); } });
        steps.push_back ({ "cancel", 0, [&pp] { pp.getLibraryWindow()->getView().answerConfirmation (false); pp.getLibraryWindow()->setVisible (false); return true; } });

        // Restore All's question, asked once the places it overwrites are read:
        // a folder of twelve dumps, three of them other than the Kelto holds.
        steps.push_back ({ "restore all", 300, [this, &pp]
                           {
                               auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("KeltoScreenshots")
                                                 .getChildFile ("Dump 2026-12-17");
                               folder.deleteRecursively();
                               folder.createDirectory();
                               for (int slot = 0; slot < 12; ++slot)
                               {
                                   patchData p;
                                   p.parseDump (kelto->getPatchMemory().getDump (0, slot));
                                   if (slot % 4 == 1)
                                       p.writeNameBytes ("Older " + juce::String (slot));
                                   p.writeToFile (folder.getChildFile (p.getFileName()));
                               }
                               dialogs.answer (folder);
                               dialogs.showQuestions = true;
                               pp.getRestoreAllButton().triggerClick();
                               return true;
                           } });
        steps.push_back ({ "question up", 0, [this] { return dialogs.asking; } });
        addShot ("09-restore-all-question", 300);
        steps.push_back ({ "answer no", 0, [] { return PreparedDialogs::answerQuestion (false); } });
        steps.push_back ({ "not restored", 0, [this] { return gui().getConsole().getText().endsWith ("Restore not started: nothing was sent.\n\n"); } });

        // The close button pressed while Send Changes writes to the Kelto: the
        // question whether to stop it, over the main window. The emulated Kelto
        // takes the patches at MIDI speed, so the send is still under way.
        steps.push_back ({ "send the edits", 300, [this, &pp]
                           {
                               kelto->setWireSpeed (kelto::emu::EmulatedKelto::WireSpeed::din);
                               auto& view = pp.getLibraryWindow()->getView();
                               // Enough of them that the send is still going when the shot is taken.
                               for (int place = 200; place < 230; ++place)
                                   view.getLibrary().rename (place, "Lead " + juce::String (place - 199));
                               view.sendChanges();
                               return true;
                           } });
        steps.push_back ({ "confirm the send", 0, [&pp]
                           {
                               auto& view = pp.getLibraryWindow()->getView();
                               if (view.getConfirmation() == nullptr)
                                   return false;
                               view.answerConfirmation (true);
                               return true;
                           } });
        steps.push_back ({ "sending", 0, [&pp] { return pp.getLibraryWindow()->getView().isBusy(); } });
        steps.push_back ({ "press the close button", 200, [this] { getMainWindow()->closeButtonPressed(); return true; } });
        steps.push_back ({ "question up", 0, [this] { return gui().getCloseQuestion() != nullptr; } });
        addShot ("10-close-during-send", 0);
        steps.push_back ({ "stop", 0, [this]
                           {
                               if (auto* question = gui().getCloseQuestion())
                                   question->exitModalState (1);
                               return true;
                           } });
        steps.push_back ({ "stopped", 0, [&pp] { return ! pp.getLibraryWindow()->getView().isBusy(); } });

        // The Patch Archive after all that: every version seen, some tagged,
        // noted and marked as favourites, the library kept as a bank set.
        steps.push_back ({ "archive", 300, [this, &pp]
                           {
                               auto* a = archive::recorder::current();
                               if (a == nullptr)
                               {
                                   fail ("the patch archive is not open");
                                   return true;
                               }
                               archive::Query pads;
                               pads.text = "pad";
                               const auto found = a->find (pads);
                               for (size_t i = 0; i < found.size(); ++i)
                               {
                                   if (i % 3 == 0)
                                       a->setTags (found[i].id, { "warm", i % 2 == 0 ? "live" : "studio" });
                                   if (i % 4 == 1)
                                       a->setFavourite (found[i].id, true);
                               }
                               if (! found.empty())
                                   a->setNote (found.front().id, "The pad of the second set, a little brighter");
                               a->saveBankSet ("Live 2026", pp.getLibraryWindow()->getView().getLibrary().contents());
                               auto& w = pp.getLibraryWindow()->getView().openArchive();
                               w.setSize (940, 560);
                               auto& view = w.getView();
                               view.getSearchBox().setText ("pad", false);
                               view.search();
                               view.getEntryList().selectRow (1); // the one with a note
                               return true;
                           } });
        steps.push_back ({ "11-patch-archive", 700, [this, &pp]
                           {
                               return snapshot ("11-patch-archive", pp.getLibraryWindow()->getView().getArchiveWindow()->getView());
                           } });
    }

    bool snapshot (const juce::String& name, juce::Component& c)
    {
        const auto file = outputFolder.getChildFile (name + ".png");
        const auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
        juce::MemoryOutputStream png;
        if (! juce::PNGImageFormat().writeImageToStream (image, png) || ! file.replaceWithData (png.getData(), png.getDataSize()))
            fail ("could not write " + file.getFullPathName());
        else
            std::cout << file.getFullPathName() << "\n";
        return true;
    }

    void fail (const juce::String& why)
    {
        std::cerr << "screenshots: " << why << "\n";
        setApplicationReturnValue (1);
        steps.clear();
    }

    void timerCallback() override
    {
        if (steps.empty())
        {
            stopTimer();
            std::cout << "console at the end:\n" << gui().getConsole().getText() << "\n";
            // Not through the close button: the library's unsent edits would be asked about.
            quit();
            return;
        }

        const auto now = juce::Time::getMillisecondCounter();
        const auto elapsed = (int) (now - stepStarted);
        const auto step = steps.front(); // a failing action clears the list

        if (elapsed < step.waitMs)
            return;

        if (step.action())
        {
            if (! steps.empty())
                steps.pop_front();
            stepStarted = now;
        }
        else if (elapsed > step.waitMs + kStepTimeoutMs)
        {
            fail ("gave up waiting for: " + step.what);
        }
    }

    PreparedDialogs dialogs;
    const juce::File scratch = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getChildFile ("KeltoScreenshots-" + juce::String (juce::Time::currentTimeMillis()));
    std::unique_ptr<kelto::emu::EmulatedKelto> kelto;
    juce::File outputFolder, hexFolder, voiceCardFile;
    std::deque<Step> steps;
    juce::String shotPrefix; // the palette and zoom of the shots, when asked for
    juce::uint32 stepStarted = 0;
};

START_JUCE_APPLICATION (KeltoScreenshotsApplication)
