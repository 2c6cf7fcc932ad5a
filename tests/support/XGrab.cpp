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
