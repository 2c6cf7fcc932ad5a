/* Small X11 helper for the end-to-end checks.
 *   xclose intern        make sure WM_PROTOCOLS and WM_DELETE_WINDOW exist, so that a
 *                        program started afterwards announces that it takes them
 *   xclose close WINDOW  ask the window to close, as a window manager's close button does
 */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf (stderr, "usage: xclose intern | close WINDOW\n");
        return 2;
    }

    Display* display = XOpenDisplay (NULL);
    if (display == NULL)
    {
        fprintf (stderr, "xclose: cannot open display\n");
        return 1;
    }

    Atom protocols = XInternAtom (display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);

    if (strcmp (argv[1], "close") == 0 && argc == 3)
    {
        Window window = (Window) strtoul (argv[2], NULL, 0);
        XEvent event;
        memset (&event, 0, sizeof (event));
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) deleteWindow;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent (display, window, False, NoEventMask, &event);
    }

    XSync (display, False);
    XCloseDisplay (display);
    return 0;
}
