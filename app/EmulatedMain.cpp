#include "app/KeltoUtilApplication.h"
START_JUCE_APPLICATION (KeltoUtilApplication)
