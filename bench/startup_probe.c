/* Starts a program and measures, from the moment it is started, how long it takes
 * until its window (found by title) shows a given colour at a given pixel: its
 * first painted frame. Then waits a second and reads the process's resident memory.
 *
 *   startup_probe TITLE X Y RRGGBB PROGRAM [ARGS...]
 * prints: startup_ms=<ms> rss_kb=<kB>
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs (void)
{
    struct timespec t;
    clock_gettime (CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1.0e6;
}

static Window findByName (Display* d, Window w, const char* title)
{
    /* JUCE sets WM_NAME as UTF8_STRING, which XFetchName does not return. */
    XTextProperty prop;
    if (XGetWMName (d, w, &prop) && prop.value != NULL)
    {
        int match = prop.nitems == strlen (title) && memcmp (prop.value, title, prop.nitems) == 0;
        XFree (prop.value);
        if (match)
            return w;
    }
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree (d, w, &root, &parent, &children, &n))
    {
        for (unsigned int i = 0; i < n && ! found; ++i)
            found = findByName (d, children[i], title);
        if (children)
            XFree (children);
    }
    return found;
}

static int ignoreErrors (Display* d, XErrorEvent* e) { (void) d; (void) e; return 0; }

static long rssKb (pid_t pid)
{
    char path[64], line[256];
    snprintf (path, sizeof path, "/proc/%d/status", (int) pid);
    FILE* f = fopen (path, "r");
    long kb = -1;
    if (! f)
        return -1;
    while (fgets (line, sizeof line, f))
        if (sscanf (line, "VmRSS: %ld kB", &kb) == 1)
            break;
    fclose (f);
    return kb;
}

int main (int argc, char** argv)
{
    if (argc < 6)
    {
        fprintf (stderr, "usage: startup_probe TITLE X Y RRGGBB PROGRAM [ARGS...]\n");
        return 2;
    }
    const char* title = argv[1];
    int x = atoi (argv[2]), y = atoi (argv[3]);
    unsigned long want = strtoul (argv[4], NULL, 16);

    Display* d = XOpenDisplay (NULL);
    if (! d)
        return 1;
    XSetErrorHandler (ignoreErrors);

    double start = nowMs();
    pid_t pid = fork();
    if (pid == 0)
    {
        execv (argv[5], argv + 5);
        _exit (127);
    }

    double painted = -1;
    while (nowMs() - start < 20000)
    {
        Window w = findByName (d, DefaultRootWindow (d), title);
        if (w)
        {
            XImage* img = XGetImage (d, w, x, y, 1, 1, AllPlanes, ZPixmap);
            if (img)
            {
                unsigned long p = XGetPixel (img, 0, 0) & 0xFFFFFF;
                XDestroyImage (img);
                if (p == want)
                {
                    painted = nowMs() - start;
                    break;
                }
            }
        }
        usleep (500);
    }

    long kb = -1;
    if (painted >= 0)
    {
        usleep (1000 * 1000);
        kb = rssKb (pid);
    }
    kill (pid, SIGKILL);
    waitpid (pid, NULL, 0);
    XCloseDisplay (d);

    if (painted < 0)
    {
        fprintf (stderr, "startup_probe: no painted frame within 20 s\n");
        return 1;
    }
    printf ("startup_ms=%.1f rss_kb=%ld\n", painted, kb);
    return 0;
}
