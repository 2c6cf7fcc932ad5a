// Looks at a program's top-level window through Windows' own calls, for the
// end-to-end check under Wine (X11 tools see only Wine's desktop window).
//
//   winprobe TITLE
//
// Waits up to 20 s for a visible top-level window with exactly that title and
// prints one key=value per line:
//   title          the window's text
//   client         width x height of the content area
//   client_origin  screen position of the content area's top-left corner
//   window         screen rectangle of the whole window (x,y,width,height)
//   close          a screen point on the title bar's close button
// Exits 1 when no such window shows up.
#include <windows.h>

#include <cstdio>
#include <string>

namespace
{
struct Search
{
    const wchar_t* title;
    HWND found = nullptr;
};

BOOL CALLBACK visit (HWND hwnd, LPARAM param)
{
    auto* search = reinterpret_cast<Search*> (param);
    wchar_t text[256] = {};
    GetWindowTextW (hwnd, text, 256);
    if (IsWindowVisible (hwnd) && std::wstring (text) == search->title)
    {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Asks the window itself which point of its frame is the close button.
bool findCloseButton (HWND hwnd, POINT& point)
{
    RECT r {};
    GetWindowRect (hwnd, &r);
    POINT origin { 0, 0 };
    ClientToScreen (hwnd, &origin);
    for (LONG y = r.top; y < origin.y; ++y)
        for (LONG x = r.right - 1; x > r.left; --x)
        {
            DWORD_PTR hit = 0;
            if (SendMessageTimeoutW (hwnd, WM_NCHITTEST, 0, MAKELPARAM (x, y), SMTO_ABORTIFHUNG, 2000, &hit)
                && hit == HTCLOSE)
            {
                point = { x - 4, y + 4 }; // inside, not on its edge
                if (SendMessageTimeoutW (hwnd, WM_NCHITTEST, 0, MAKELPARAM (point.x, point.y), SMTO_ABORTIFHUNG, 2000, &hit)
                    && hit == HTCLOSE)
                    return true;
                point = { x, y };
                return true;
            }
        }
    return false;
}
} // namespace

int wmain (int argc, wchar_t** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: winprobe TITLE\n");
        return 2;
    }

    Search search { argv[1] };
    for (int i = 0; i < 200 && search.found == nullptr; ++i)
    {
        EnumWindows (visit, reinterpret_cast<LPARAM> (&search));
        if (search.found == nullptr)
            Sleep (100);
    }
    if (search.found == nullptr)
    {
        std::fprintf (stderr, "winprobe: no visible window titled %ls\n", argv[1]);
        return 1;
    }

    const HWND hwnd = search.found;
    wchar_t text[256] = {};
    GetWindowTextW (hwnd, text, 256);
    RECT client {}, window {};
    GetClientRect (hwnd, &client);
    GetWindowRect (hwnd, &window);
    POINT origin { 0, 0 };
    ClientToScreen (hwnd, &origin);
    POINT close {};
    const bool hasClose = findCloseButton (hwnd, close);

    std::printf ("title=%ls\n", text);
    std::printf ("client=%ldx%ld\n", client.right - client.left, client.bottom - client.top);
    std::printf ("client_origin=%ld,%ld\n", origin.x, origin.y);
    std::printf ("window=%ld,%ld,%ld,%ld\n", window.left, window.top, window.right - window.left, window.bottom - window.top);
    if (hasClose)
        std::printf ("close=%ld,%ld\n", close.x, close.y);
    std::fflush (stdout);
    return 0;
}
