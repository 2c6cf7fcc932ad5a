// Kept apart from everything else: Xlib's macros clash with gtest and JUCE.
#include <X11/Xlib.h>

namespace kelto::test
{
namespace
{
int ignoreXError (Display*, XErrorEvent*) { return 0; }
} // namespace

// A JUCE application installs its own X error handler; a test program is not
// one, so without this a bare X server (no window manager, hence no WM_STATE
// atom) would end the process on the first property query of a new window.
void ignoreXErrors()
{
    XSetErrorHandler (ignoreXError);
}
} // namespace kelto::test
