// main() for every test program: gtest inside an initialised JUCE, with the
// message thread being the test thread, as in the program itself.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
namespace kelto::test { void ignoreXErrors(); }
#endif

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
   #if JUCE_LINUX
    kelto::test::ignoreXErrors();
   #endif
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
