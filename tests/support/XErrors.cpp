// Kept apart from everything else: Xlib's macros clash with gtest and JUCE.
#include <X11/Xlib.h>

namespace kelto::test
{
namespace
{
int ignoreXError (Display*, XErrorEvent*) { return 0; }
} // namespace

// Declared in GuiTestSupport.h.
void ignoreXErrors()
{
    XSetErrorHandler (ignoreXError);
}
} // namespace kelto::test
