/* A slow disk, loaded with LD_PRELOAD: every fsync and fdatasync waits
 * KELTO_FSYNC_DELAY_MS milliseconds before the real call, as on an SD card or
 * a spinning disk, where a sync takes tens to hundreds of milliseconds. When
 * KELTO_FSYNC_LOG names a file, a line is appended to it as each sync starts,
 * so that a test can act while one is under way (rather than after a guessed
 * time). Nothing else is changed: the data reaches the disk as before. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void slowly (const char* what)
{
    const char* log = getenv ("KELTO_FSYNC_LOG");
    if (log != NULL && *log != '\0')
    {
        const int saved = errno;
        const int fd = open (log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            (void) write (fd, what, strlen (what));
            (void) write (fd, "\n", 1);
            close (fd);
        }
        errno = saved;
    }

    const char* delay = getenv ("KELTO_FSYNC_DELAY_MS");
    long ms = delay != NULL ? strtol (delay, NULL, 10) : 0;
    if (ms <= 0)
        return;
    struct timespec left = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep (&left, &left) != 0 && errno == EINTR)
        ; /* a signal (Ctrl-C) does not shorten the disk's time */
}

int fsync (int fd)
{
    static int (*real) (int);
    if (real == NULL)
        real = (int (*) (int)) dlsym (RTLD_NEXT, "fsync");
    slowly ("fsync");
    return real (fd);
}

int fdatasync (int fd)
{
    static int (*real) (int);
    if (real == NULL)
        real = (int (*) (int)) dlsym (RTLD_NEXT, "fdatasync");
    slowly ("fdatasync");
    return real (fd);
}
