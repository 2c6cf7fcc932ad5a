// Kept apart from everything else: Xlib's macros clash with gtest and JUCE.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace kelto::test
{
// Declared in GuiTestSupport.h.
std::vector<uint32_t> grabWindowPixels (unsigned long window, int width, int height)
{
    std::vector<uint32_t> pixels;
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return pixels;

    XSync (display, False);
    if (XImage* image = XGetImage (display, (Window) window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap))
    {
        pixels.reserve ((size_t) width * (size_t) height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.push_back ((uint32_t) XGetPixel (image, x, y) & 0xFFFFFFu);
        XDestroyImage (image);
    }

    XCloseDisplay (display);
    return pixels;
}
} // namespace kelto::test

namespace kelto::test
{
// Declared in GuiTestSupport.h.
void internCloseAtoms()
{
    if (Display* display = XOpenDisplay (nullptr))
    {
        XInternAtom (display, "WM_PROTOCOLS", False);
        XInternAtom (display, "WM_DELETE_WINDOW", False);
        XSync (display, False);
        XCloseDisplay (display);
    }
}

// Declared in GuiTestSupport.h.
bool sendCloseRequest (unsigned long window)
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window) window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent (display, (Window) window, False, NoEventMask, &event) != 0;
    // Once this returns the server has passed the event on to the window's owner.
    XSync (display, False);
    XCloseDisplay (display);
    return sent;
}
} // namespace kelto::test
