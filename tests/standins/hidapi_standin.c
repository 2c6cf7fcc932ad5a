/* A stand-in for hidapi, loaded with LD_PRELOAD in front of the real library,
 * that plays the Kelto's main-board bootloader: the product executables then run
 * their real USB code against it. Every report it gets or answers is appended to
 * a log file, one line each:
 *
 *   feature <64 bytes>   a command (the report ID byte left out)
 *   output <64 bytes>    image data
 *   answer <64 bytes>    an answer the program read
 *
 * bytes as two lower-case hex digits, separated by blanks. Switches (environment):
 *
 *   KELTO_HID_LOG=path             where the log goes (none: no log)
 *   KELTO_HID_ABSENT=1             no bootloader on the bus
 *   KELTO_HID_WRONG_CHECKSUM=1     every finishWrite reports a checksum that is one off
 *   KELTO_HID_NO_ANSWER=CODE[:N]   command CODE (hex) gets no answer the N-th time (from 0; default 0)
 *   KELTO_HID_UNPLUG_AFTER=N       the bootloader leaves the bus after taking N reports
 *   KELTO_HID_LATE_ANSWER=CODE[:N] command CODE's answer the N-th time (from 0; default 0) comes
 *                                  after the reader's time limit: the read waiting for it times
 *                                  out, and the answer waits in the queue for the next read
 *   KELTO_HID_UNASKED=N            after taking its N-th report the bootloader sends an input
 *                                  report nobody asked for: its last answer again (a hello
 *                                  answer if it has not answered yet)
 *   KELTO_HID_OPEN_DENIED=1        the device node may not be opened: hid_open fails with
 *                                  EACCES and hidapi's text, as without the udev rule
 *   KELTO_HID_APPEARS_AFTER_MS=N   the bootloader comes onto the bus N ms after the program
 *                                  started (the stand-in was loaded), as one switched on in
 *                                  update mode while the program waits
 *   KELTO_HID_OPEN_DENIED_MS=N     for the first N ms after the bootloader appeared, hid_open
 *                                  fails with EACCES: the kernel's devtmpfs makes the hidraw
 *                                  node root-only (0600) as the device is added, and
 *                                  systemd-udevd applies the rule's access (uaccess, MODE)
 *                                  only after it has processed the "add" event, a moment later
 *
 * Input reports wait in a queue per open handle, as the kernel's hidraw keeps
 * them: a ring of HIDRAW_BUFFER_SIZE = 64 slots per open file, one of which is
 * always free, so 63 reports; a report arriving at a full ring is dropped
 * (drivers/hid/hidraw.c, hidraw_report_event: "if (new_head == list->tail)
 * continue;"). A new handle starts with an empty queue. (Windows hidapi asks the
 * HID class driver for 64 input buffers per handle, HidD_SetNumInputBuffers in
 * windows/hid.c's hid_open_path; a queue as deep.)
 *
 * The bootloader is the device model's (device/Bootloader.h, through its C
 * interface): the order of the exchange, the flash, the image checksum of bytes
 * 0 .. imageSize-1 that finishWrite answers with, the faults. Its faults come one
 * at a time, so KELTO_HID_NO_ANSWER goes before KELTO_HID_WRONG_CHECKSUM. The
 * stand-in gives it the block size from the image header in the first data
 * received (the real one knows its flash). */
#include "device/kelto_bootloader.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>
#include <errno.h>

#define KELTO_VID 0x16D0
#define KELTO_PID 0x0B80
#define FLASH_SIZE 266240

struct hid_device_info
{
    char* path;
    unsigned short vendor_id;
    unsigned short product_id;
    wchar_t* serial_number;
    unsigned short release_number;
    wchar_t* manufacturer_string;
    wchar_t* product_string;
    unsigned short usage_page;
    unsigned short usage;
    int interface_number;
    struct hid_device_info* next;
    int bus_type;
};

#define HIDRAW_BUFFER_SIZE 64
#define MAX_HANDLES 8

typedef struct hid_device_ hid_device;
struct hid_device_
{
    int open;
    unsigned char queue[HIDRAW_BUFFER_SIZE][64];
    int head, tail; /* as hidraw: empty when equal, full when head + 1 == tail */
};

static hid_device* handles[MAX_HANDLES];
static int unplugged;
static int reportsTaken;
static unsigned char answer[64];
static unsigned char lastAnswer[64];
static int hasAnswered;
static int lateAnswerPending;
static unsigned char lateAnswer[64];
static int reportsDropped;
static const wchar_t* globalError = L"Success";
static wchar_t globalErrorText[256];
static unsigned char received[FLASH_SIZE + 4096];
static size_t receivedLength;
static kelto_bootloader* bootloader;
static int commandCounts[256];
static int blockSizeKnown;

static const char* env (const char* name)
{
    const char* value = getenv (name);
    return value != NULL && *value != '\0' ? value : NULL;
}

static void logReport (const char* kind, const unsigned char* bytes, size_t length)
{
    const char* path = env ("KELTO_HID_LOG");
    if (path == NULL)
        return;
    FILE* f = fopen (path, "a");
    if (f == NULL)
        return;
    fputs (kind, f);
    for (size_t i = 0; i < length; ++i)
        fprintf (f, " %02x", bytes[i]);
    fputc ('\n', f);
    fclose (f);
}

/* An input report from the bootloader: a copy into every open handle's ring (hidraw_report_event). */
static void inputReport (const unsigned char* report)
{
    for (int h = 0; h < MAX_HANDLES; ++h)
    {
        hid_device* d = handles[h];
        if (d == NULL)
            continue;
        const int newHead = (d->head + 1) & (HIDRAW_BUFFER_SIZE - 1);
        if (newHead == d->tail)
        {
            ++reportsDropped;
            continue;
        }
        memcpy (d->queue[d->head], report, 64);
        d->head = newHead;
    }
}

static double startedMs;

static double nowMs (void)
{
    struct timespec t;
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
}

__attribute__ ((constructor)) static void noteStart (void) { startedMs = nowMs (); }

static double msSwitch (const char* name)
{
    const char* value = env (name);
    return value != NULL ? atof (value) : 0.0;
}

/* How long ago the bootloader came onto the bus; negative while it has not yet. */
static double msSinceAppeared (void)
{
    return nowMs () - startedMs - msSwitch ("KELTO_HID_APPEARS_AFTER_MS");
}

static int present (void)
{
    return ! unplugged && env ("KELTO_HID_ABSENT") == NULL && msSinceAppeared () >= 0.0;
}

/* Counts a report; true when the bootloader has just left the bus with it. */
static int takeReport (void)
{
    const char* after = env ("KELTO_HID_UNPLUG_AFTER");
    ++reportsTaken;
    if (after != NULL && reportsTaken >= atoi (after))
    {
        unplugged = 1;
        return 1;
    }
    return 0;
}

static int faultFor (const char* name, unsigned char code)
{
    const char* setting = env (name);
    if (setting == NULL)
        return 0;
    unsigned target = 0;
    int occurrence = 0;
    if (sscanf (setting, "%x:%d", &target, &occurrence) < 1)
        return 0;
    return target == code && commandCounts[code] - 1 == occurrence;
}

/* After the bootloader has dealt with a report: the unasked one, if this was the N-th. */
static void afterReport (void)
{
    const char* unasked = env ("KELTO_HID_UNASKED");
    if (unasked != NULL && reportsTaken == atoi (unasked))
    {
        unsigned char report[64] = { 0x8C };
        inputReport (hasAnswered ? lastAnswer : report);
    }
}

/* The model, created at the first report with the fault the switches ask for. */
static kelto_bootloader* model (void)
{
    if (bootloader == NULL)
    {
        bootloader = kelto_bootloader_create ();
        const char* setting = env ("KELTO_HID_NO_ANSWER");
        unsigned target = 0;
        int occurrence = 0;
        if (setting != NULL && sscanf (setting, "%x:%d", &target, &occurrence) >= 1)
            kelto_bootloader_set_fault (bootloader, KELTO_FAULT_NO_ANSWER, (unsigned char) target, occurrence);
    }
    return bootloader;
}

static void command (const unsigned char* report)
{
    const unsigned char code = report[0];
    ++commandCounts[code];

    if (code == 0x04 && env ("KELTO_HID_WRONG_CHECKSUM") != NULL && env ("KELTO_HID_NO_ANSWER") == NULL)
        kelto_bootloader_set_fault (model (), KELTO_FAULT_WRONG_CHECKSUM, code, 0);
    if (code == 0x03) /* beginWrite: a new image, its header still to come */
    {
        receivedLength = 0;
        blockSizeKnown = 0;
    }

    if (kelto_bootloader_command (model (), report, answer) != 1)
        return;
    memcpy (lastAnswer, answer, 64);
    hasAnswered = 1;
    if (faultFor ("KELTO_HID_LATE_ANSWER", code))
    {
        memcpy (lateAnswer, answer, 64);
        lateAnswerPending = 1;
        return;
    }
    inputReport (answer);
}

static void imageData (const unsigned char* report, size_t n)
{
    if (receivedLength + n <= sizeof (received))
    {
        memcpy (received + receivedLength, report, n);
        receivedLength += n;
    }
    if (! blockSizeKnown)
    {
        /* Only where a header could end in the bytes just come. */
        const size_t from = receivedLength > n + 18 ? receivedLength - n - 18 : 0;
        const int blockSize = kelto_image_header_block_size (received + from, receivedLength - from);
        if (blockSize > 0)
        {
            kelto_bootloader_set_block_size (model (), blockSize);
            blockSizeKnown = 1;
        }
    }
    kelto_bootloader_data (model (), report);
}

/* ------------------------------------------------------------------------- */
int hid_init (void) { return 0; }
int hid_exit (void) { return 0; }

struct hid_device_info* hid_enumerate (unsigned short vendor_id, unsigned short product_id)
{
    if (! present () || (vendor_id != 0 && vendor_id != KELTO_VID) || (product_id != 0 && product_id != KELTO_PID))
        return NULL;

    struct hid_device_info* info = calloc (1, sizeof (*info));
    info->path = strdup ("/dev/hidraw-kelto-standin");
    info->vendor_id = KELTO_VID;
    info->product_id = KELTO_PID;
    info->serial_number = wcsdup (L"");
    info->manufacturer_string = wcsdup (L"Vintrabel");
    info->product_string = wcsdup (L"Kelto Bootloader");
    return info;
}

void hid_free_enumeration (struct hid_device_info* devs)
{
    while (devs != NULL)
    {
        struct hid_device_info* next = devs->next;
        free (devs->path);
        free (devs->serial_number);
        free (devs->manufacturer_string);
        free (devs->product_string);
        free (devs);
        devs = next;
    }
}

#define STANDIN_PATH "/dev/hidraw-kelto-standin"

hid_device* hid_open_path (const char* path)
{
    if (! present () || path == NULL || strcmp (path, STANDIN_PATH) != 0)
    {
        errno = ENOENT;
        swprintf (globalErrorText, sizeof (globalErrorText) / sizeof (wchar_t),
                  L"Failed to open a device with path '%s': %s", path != NULL ? path : "", strerror (errno));
        globalError = globalErrorText;
        return NULL;
    }
    if (env ("KELTO_HID_OPEN_DENIED") != NULL || msSinceAppeared () < msSwitch ("KELTO_HID_OPEN_DENIED_MS"))
    {
        /* linux/hid.c: open() fails, then register_global_error_format
           ("Failed to open a device with path '%s': %s", path, strerror (errno)). */
        errno = EACCES;
        swprintf (globalErrorText, sizeof (globalErrorText) / sizeof (wchar_t),
                  L"Failed to open a device with path '%s': %s", path, strerror (EACCES));
        globalError = globalErrorText;
        errno = EACCES;
        return NULL;
    }
    for (int h = 0; h < MAX_HANDLES; ++h)
        if (handles[h] == NULL)
        {
            handles[h] = calloc (1, sizeof (hid_device));
            handles[h]->open = 1;
            globalError = L"Success";
            return handles[h];
        }
    errno = EMFILE;
    return NULL;
}

hid_device* hid_open (unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    (void) serial_number;
    if (! present () || vendor_id != KELTO_VID || product_id != KELTO_PID)
    {
        globalError = L"No HID devices with requested VID/PID found in the system.";
        return NULL;
    }
    return hid_open_path (STANDIN_PATH);
}

void hid_close (hid_device* dev)
{
    for (int h = 0; h < MAX_HANDLES; ++h)
        if (handles[h] == dev && dev != NULL)
        {
            handles[h] = NULL;
            free (dev);
        }
}

int hid_send_feature_report (hid_device* dev, const unsigned char* data, size_t length)
{
    if (dev == NULL || ! present () || length < 2)
        return -1;
    logReport ("feature", data + 1, length - 1 < 64 ? length - 1 : 64);
    if (takeReport ())
        return -1;
    unsigned char report[KELTO_BOOTLOADER_REPORT_SIZE] = { 0 };
    memcpy (report, data + 1, length - 1 < 64 ? length - 1 : 64);
    command (report);
    afterReport ();
    return (int) length;
}

int hid_write (hid_device* dev, const unsigned char* data, size_t length)
{
    if (dev == NULL || ! present () || length < 2)
        return -1;
    logReport ("output", data + 1, length - 1 < 64 ? length - 1 : 64);
    if (takeReport ())
        return -1;
    size_t n = length - 1 < 64 ? length - 1 : 64;
    unsigned char report[KELTO_BOOTLOADER_REPORT_SIZE] = { 0 };
    memcpy (report, data + 1, n);
    imageData (report, n);
    afterReport ();
    return (int) length;
}

int hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (dev == NULL || ! present ())
        return -1;

    if (dev->head == dev->tail)
    {
        /* Nothing comes: wait out the caller's time limit, as the real call does. */
        if (milliseconds > 0)
        {
            struct timespec t = { milliseconds / 1000, (long) (milliseconds % 1000) * 1000000L };
            nanosleep (&t, NULL);
        }
        /* A late answer arrives just after the limit of the wait that met it. */
        if (lateAnswerPending && milliseconds != 0)
        {
            lateAnswerPending = 0;
            inputReport (lateAnswer);
        }
        return 0;
    }

    const unsigned char* report = dev->queue[dev->tail];
    dev->tail = (dev->tail + 1) & (HIDRAW_BUFFER_SIZE - 1);
    const size_t n = length < 64 ? length : 64;
    memcpy (data, report, n);
    logReport ("answer", report, 64);
    return (int) n;
}

int hid_read (hid_device* dev, unsigned char* data, size_t length)
{
    return hid_read_timeout (dev, data, length, 0);
}

int hid_get_feature_report (hid_device* dev, unsigned char* data, size_t length)
{
    (void) dev; (void) data; (void) length;
    return -1;
}

int hid_set_nonblocking (hid_device* dev, int nonblock)
{
    (void) dev; (void) nonblock;
    return 0;
}

const wchar_t* hid_error (hid_device* dev)
{
    if (dev == NULL)
        return globalError;
    return unplugged ? L"the Kelto stand-in left the bus" : L"Success";
}
