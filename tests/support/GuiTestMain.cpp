// main() of the GUI tests: that of the core tests, after an X error handler.
#include "GuiTestSupport.h"

int main (int argc, char** argv)
{
   #if JUCE_LINUX
    kelto::test::ignoreXErrors();
    kelto::test::internCloseAtoms();
   #endif
    return kelto::test::runAllTests (argc, argv);
}
