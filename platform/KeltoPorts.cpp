/*
 * Matches by a case-sensitive substring test on each name and answers with positions in the list
 * passed in, so a result is meaningful only against that list.
 */
#include "platform/KeltoPorts.h"

#include "platform/DeviceIdentity.h"

namespace kelto
{
int findKeltoInput (const juce::StringArray& inputNames)
{
    for (int i = 0; i < inputNames.size(); ++i)
        if (inputNames[i].contains (kKeltoPortWord))
            return i;
    return -1;
}

juce::Array<int> findKeltoOutputs (const juce::StringArray& outputNames)
{
    juce::Array<int> found;
    for (int i = 0; i < outputNames.size(); ++i)
        if (outputNames[i].contains (kKeltoPortWord))
            found.add (i);
    return found;
}
} // namespace kelto
