// The emulated edition: the same program wired to an emulated Kelto, with a
// second window to plug it in, unplug it, put it in update mode and inject faults.
#include "app/KeltoUtilApplication.h"
#include "emulator/EmulatedKelto.h"
#include "emulator/panels/EmulatorControlWindow.h"
#include "gui/RealFileDialogs.h"
#include "patch/PatchBackup.h"

class KeltoUtilEmulatedApplication : public KeltoUtilApplication
{
protected:
    kelto::Seams createSeams() override
    {
        kelto = std::make_unique<kelto::emu::EmulatedKelto>();
        controlWindow = std::make_unique<kelto::emu::EmulatorControlWindow> (*kelto);
        // Backups of the emulated Kelto's patches go apart from the real one's.
        return { *kelto, *kelto, dialogs, {}, patchBackup::emulatedRoot() };
    }

    void releaseSeams() override
    {
        controlWindow.reset();
        kelto.reset();
    }

private:
    kelto::RealFileDialogs dialogs;
    std::unique_ptr<kelto::emu::EmulatedKelto> kelto;
    std::unique_ptr<kelto::emu::EmulatorControlWindow> controlWindow;
};

START_JUCE_APPLICATION (KeltoUtilEmulatedApplication)
