// Zoom and palette: the steps, the keys, what the settings keep and what a
// window made afterwards looks like.
#include "GuiTestSupport.h"
#include "gui/Appearance.h"
#include "gui/patch/PatchLibraryWindow.h"
#include "gui/patch/patchPage.h"
#include "journal/Journal.h"

#include <gtest/gtest.h>

using kelto::test::GuiTest;

namespace
{
// Zoom and palette are the whole program's: each test leaves them as it found them.
class Appearance : public GuiTest
{
protected:
    void TearDown() override
    {
        gui.reset();
        appearance::applyZoom (1.0f);
        palette::use (palette::Scheme::dark);
    }

    KeltoSettings keptSettings() { return KeltoSettings (settingsFolder.getFile ("KeltoUtil.settings")); }
};

juce::KeyPress ctrl (int code, juce::juce_wchar character = 0)
{
    return juce::KeyPress (code, juce::ModifierKeys::commandModifier, character);
}
} // namespace

TEST (AppearanceSteps, ZoomGoesByStepsAndStopsAtTheEnds)
{
    const struct
    {
        float from, in, out;
    } cases[] = {
        { 1.0f, 1.1f, 0.9f },  { 1.25f, 1.5f, 1.1f }, { 2.0f, 2.5f, 1.75f },
        { 3.0f, 3.0f, 2.5f },  { 0.5f, 0.67f, 0.5f }, { 1.3f, 1.5f, 1.25f }, // between steps: the next one either way
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.from);
        EXPECT_FLOAT_EQ (appearance::nextZoomIn (c.from), c.in);
        EXPECT_FLOAT_EQ (appearance::nextZoomOut (c.from), c.out);
    }
}

TEST (AppearanceSteps, ThePaletteFollowsTheChoiceAndTheSystemOnlyWhenAsked)
{
    using appearance::PaletteChoice;
    using palette::Scheme;
    const struct
    {
        PaletteChoice choice;
        bool systemIsDark;
        Scheme expected;
    } cases[] = {
        { PaletteChoice::dark, false, Scheme::dark },
        { PaletteChoice::light, true, Scheme::light },
        { PaletteChoice::highContrast, true, Scheme::highContrast },
        { PaletteChoice::system, true, Scheme::dark },
        { PaletteChoice::system, false, Scheme::light },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (appearance::paletteName (c.choice) + (c.systemIsDark ? ", system dark" : ", system light"));
        EXPECT_EQ (appearance::schemeFor (c.choice, c.systemIsDark), c.expected);
    }
}

// What the settings file holds is read back as it was kept; anything else is
// the default, never a window too small or too large to use.
TEST_F (Appearance, KeptValuesAreReadBackAndNonsenseIsTheDefault)
{
    const struct
    {
        const char* zoom;
        float expected;
    } zooms[] = { { "", 1.0f }, { "1.50", 1.5f }, { "2", 2.0f }, { "0.1", 1.0f }, { "40", 1.0f }, { "-2", 1.0f }, { "big", 1.0f } };
    for (const auto& z : zooms)
    {
        SCOPED_TRACE (z.zoom);
        auto settings = keptSettings();
        settings.rememberAppearance ("zoom", z.zoom);
        EXPECT_FLOAT_EQ (appearance::keptZoom (keptSettings()), z.expected);
    }

    for (auto choice : { appearance::PaletteChoice::light, appearance::PaletteChoice::highContrast, appearance::PaletteChoice::system,
                         appearance::PaletteChoice::dark })
    {
        auto settings = keptSettings();
        ASSERT_TRUE (appearance::choosePalette (settings, choice));
        EXPECT_EQ (appearance::keptPalette (keptSettings()), choice);
    }
    keptSettings().rememberAppearance ("palette", "purple");
    EXPECT_EQ (appearance::keptPalette (keptSettings()), appearance::PaletteChoice::dark);
}

// Ctrl +, Ctrl - and Ctrl 0 on the main window and on the library window scale
// the whole program; the zoom is kept, and the next start begins there.
TEST_F (Appearance, ZoomKeysScaleEveryWindowAndAreRemembered)
{
    start();
    ASSERT_TRUE (show (1));
    auto& library = gui->getPatchPage().openLibrary();

    const struct
    {
        juce::Component* target;
        juce::KeyPress key;
        float expected;
    } presses[] = {
        { gui.get(), ctrl ('=', '+'), 1.1f },        // Ctrl + (Shift = on most keyboards)
        { gui.get(), ctrl ('+', '+'), 1.25f },
        { gui.get(), ctrl (juce::KeyPress::numberPadAdd), 1.5f },
        { &library, ctrl ('-', '-'), 1.25f },         // the library window's keys too
        { gui.get(), ctrl ('0', '0'), 1.0f },
        { gui.get(), ctrl ('-', '-'), 0.9f },
    };
    for (const auto& p : presses)
    {
        SCOPED_TRACE (p.key.getTextDescription());
        EXPECT_TRUE (p.target->keyPressed (p.key));
        EXPECT_FLOAT_EQ (appearance::currentZoom(), p.expected);
        EXPECT_FLOAT_EQ (appearance::keptZoom (keptSettings()), p.expected);
        // Every window of the program is drawn at that scale.
        EXPECT_FLOAT_EQ (gui->getDesktopScaleFactor(), p.expected);
        EXPECT_FLOAT_EQ (library.getDesktopScaleFactor(), p.expected);
    }

    // Keys that are not the zoom's change nothing.
    for (const auto& key : { juce::KeyPress ('=', juce::ModifierKeys(), '='), juce::KeyPress ('0', juce::ModifierKeys::altModifier | juce::ModifierKeys::commandModifier, 0),
                             ctrl ('Z', 'z') })
        EXPECT_FALSE (gui->keyPressed (key)) << key.getTextDescription();
    EXPECT_FLOAT_EQ (appearance::currentZoom(), 0.9f);

    // A new start begins at the kept zoom.
    library.setVisible (false);
    gui.reset();
    appearance::applyZoom (1.0f);
    start();
    EXPECT_FLOAT_EQ (appearance::currentZoom(), 0.9f);
}

// The palette kept in the settings is what a window made afterwards is drawn in.
TEST_F (Appearance, AWindowIsDrawnInTheKeptPalette)
{
    const struct
    {
        appearance::PaletteChoice choice;
        juce::uint32 background, text;
    } cases[] = {
        { appearance::PaletteChoice::dark, 0xFF002B36, 0xFF839496 },
        { appearance::PaletteChoice::light, 0xFFFDF6E3, 0xFF4A5D64 },
        { appearance::PaletteChoice::highContrast, 0xFF000000, 0xFFFFFFFF },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (appearance::paletteName (c.choice));
        {
            auto settings = keptSettings();
            ASSERT_TRUE (appearance::choosePalette (settings, c.choice));
        }
        start();
        auto& console = gui->getConsole();
        EXPECT_EQ (console.findColour (juce::TextEditor::backgroundColourId).getARGB(), c.background);
        EXPECT_EQ (console.findColour (juce::TextEditor::textColourId).getARGB(), c.text);

        // Drawn so: the status line's strip and the page's background.
        gui->setBounds (0, 0, 600, 376);
        const auto image = gui->createComponentSnapshot ({ 0, 0, 600, 376 }, true, 1.0f);
        EXPECT_EQ (image.getPixelAt (300, 100).getARGB(), c.background) << "the firmware page";
        gui.reset();
    }
}

// "Open Journal Folder" opens the folder the journal is written to, made first
// when it is not there yet.
TEST_F (Appearance, OpenJournalFolderShowsTheJournalsFolder)
{
    auto& journal = kelto::Journal::get();
    const auto saved = journal.getFolder();
    const auto fresh = folder.getFile ("state/KeltoUtil");
    journal.useFolder (fresh);

    start();
    gui->openJournalFolder();
    EXPECT_TRUE (fresh.isDirectory());
    ASSERT_EQ (dialogs.shownFolders.size(), 1u);
    EXPECT_EQ (dialogs.shownFolders[0], fresh);

    journal.useFolder (saved);
}
