/*
 * Keeps the program's remembered choices as text in one properties file, with folders, window
 * positions and appearance under their own key prefixes so that equal names cannot collide. Each
 * remember method sets its value and saves at once. Folders and positions are checked when read
 * back, since the file may be outdated or edited by hand.
 */
#include "gui/Settings.h"

#include "common/UserFolders.h"

namespace
{
// The name and folder options matter to getDefaultFile() alone; a PropertiesFile that is handed a
// file uses that path and takes just the format and the saving delay from here.
juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "KeltoUtil";
    options.filenameSuffix = ".settings";
    options.folderName = "KeltoUtil";
    options.osxLibrarySubFolder = "Application Support";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1; // saved when something is kept, not on a timer
    return options;
}
} // namespace

KeltoSettings::KeltoSettings (const juce::File& file)
    : properties (std::make_unique<juce::PropertiesFile> (file == juce::File() ? userSettingsFile() : file, settingsOptions()))
{
}

KeltoSettings::~KeltoSettings()
{
    properties->saveIfNeeded();
}

juce::File KeltoSettings::userSettingsFile()
{
#if JUCE_LINUX || JUCE_BSD
    // JUCE's default on Linux is ~/KeltoUtil/, in the home folder itself; the
    // settings belong in the user's settings folder, where the backups are too.
    return kelto::files::userConfigFolder().getChildFile ("KeltoUtil").getChildFile ("KeltoUtil.settings");
#else
    return settingsOptions().getDefaultFile();
#endif
}

juce::File KeltoSettings::getFile() const { return properties->getFile(); }

std::optional<juce::File> KeltoSettings::folderFor (const juce::String& action) const
{
    const auto path = properties->getValue ("folder." + action);
    // A missing key reads as empty text. Relative paths are refused before the File is built,
    // because juce::File expects an absolute one.
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return std::nullopt;
    const juce::File folder (path);
    if (! folder.isDirectory())
        return std::nullopt;
    return folder;
}

bool KeltoSettings::rememberFolder (const juce::String& action, const juce::File& chosen)
{
    // Choosing /a/b/x.bin keeps /a/b, while choosing the existing folder /a/b keeps /a/b itself. A
    // path that does not exist counts as a file, so its parent is kept.
    const auto folder = chosen.isDirectory() ? chosen : chosen.getParentDirectory();
    properties->setValue ("folder." + action, folder.getFullPathName());
    // Also true when the value was unchanged and nothing had to be written.
    return properties->saveIfNeeded();
}

std::optional<juce::Point<int>> KeltoSettings::windowPosition (const juce::String& window) const
{
    const auto text = properties->getValue ("window." + window);
    juce::StringArray parts;
    parts.addTokens (text, " ", {});
    // "120 -40" gives the point (120, -40); a missing key gives no parts and so no position. The
    // minus sign is allowed because monitors left of or above the main one have negative
    // coordinates.
    if (parts.size() != 2 || ! parts[0].containsOnly ("-0123456789") || ! parts[1].containsOnly ("-0123456789"))
        return std::nullopt;
    return juce::Point<int> (parts[0].getIntValue(), parts[1].getIntValue());
}

bool KeltoSettings::rememberWindowPosition (const juce::String& window, juce::Point<int> topLeft)
{
    properties->setValue ("window." + window, juce::String (topLeft.x) + " " + juce::String (topLeft.y));
    return properties->saveIfNeeded();
}

juce::String KeltoSettings::appearanceValue (const juce::String& name) const
{
    return properties->getValue ("appearance." + name);
}

bool KeltoSettings::rememberAppearance (const juce::String& name, const juce::String& value)
{
    properties->setValue ("appearance." + name, value);
    return properties->saveIfNeeded();
}

juce::String KeltoSettings::chosenKelto() const { return properties->getValue ("kelto"); }

bool KeltoSettings::rememberChosenKelto (const juce::String& name)
{
    properties->setValue ("kelto", name);
    return properties->saveIfNeeded();
}
