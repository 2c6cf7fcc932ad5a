/*
 * Finds the per-user base folders for settings and for data. On Linux and BSD an environment
 * variable comes first and a fixed folder under the home folder second; other systems are asked
 * through JUCE. The folders are only named here, not created.
 */
#include "common/UserFolders.h"

#include <cstdlib>

namespace kelto::files
{
juce::File userConfigFolder()
{
#if JUCE_LINUX || JUCE_BSD
    // An unset, empty or relative value falls through to the default below.
    if (const char* configHome = std::getenv ("XDG_CONFIG_HOME"); configHome != nullptr && configHome[0] == '/')
        return juce::File (juce::CharPointer_UTF8 (configHome));
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");
#else
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
#endif
}

juce::File userDataFolder()
{
#if JUCE_LINUX || JUCE_BSD
    if (const char* dataHome = std::getenv ("XDG_DATA_HOME"); dataHome != nullptr && dataHome[0] == '/')
        return juce::File (juce::CharPointer_UTF8 (dataHome));
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local").getChildFile ("share");
#elif JUCE_WINDOWS
    return juce::File::getSpecialLocation (juce::File::windowsLocalAppData);
#else
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
#endif
}
} // namespace kelto::files
