// The emulated edition: the same program wired to an emulated Kelto, with a
// second window to plug it in, unplug it, put it in update mode and inject faults.
#include "app/KeltoUtilApplication.h"
#include "archive/PatchArchive.h"
#include "emulator/EmulatedKelto.h"
#include "emulator/panels/EmulatorControlWindow.h"
#include "gui/RealFileDialogs.h"
#include "patch/PatchBackup.h"

class KeltoUtilEmulatedApplication : public KeltoUtilApplication
{
public:
    void initialise (const juce::String& commandLine) override
    {
        KeltoUtilApplication::initialise (commandLine);

        // Only once the main window is there: making it sets the program's look
        // and feel, and a window already shown then is made again as a new X
        // window; whatever was sent to the old one (a close request) is lost.
        controlWindow = std::make_unique<kelto::emu::EmulatorControlWindow> (*kelto);
        if (auto* window = getMainWindow())
            window->toFront (true);
    }

protected:
    kelto::Seams createSeams() override
    {
        kelto = std::make_unique<kelto::emu::EmulatedKelto>();
        // Backups of the emulated Kelto's patches go apart from the real one's.
        // The computer it runs on is real: it is kept awake as in the product.
        return { *kelto, *kelto, dialogs, {}, patchBackup::emulatedRoot(), sleep.get() };
    }

    juce::File archiveFile() override { return archive::Archive::emulatedFile(); }

    void releaseSeams() override
    {
        controlWindow.reset();
        kelto.reset();
    }

private:
    kelto::RealFileDialogs dialogs;
    std::unique_ptr<kelto::SleepInhibitor> sleep = kelto::makeSystemSleepInhibitor();
    std::unique_ptr<kelto::emu::EmulatedKelto> kelto;
    std::unique_ptr<kelto::emu::EmulatorControlWindow> controlWindow;
};

START_JUCE_APPLICATION (KeltoUtilEmulatedApplication)
