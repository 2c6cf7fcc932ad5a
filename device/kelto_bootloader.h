/* The device model's bootloader (device/Bootloader.h) for C callers: the
 * hidapi stand-in is a C library of hidapi's own calls and takes the model
 * through these few functions. */
#ifndef KELTO_DEVICE_BOOTLOADER_C_H
#define KELTO_DEVICE_BOOTLOADER_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelto_bootloader kelto_bootloader;

/* The faults of device/Bootloader.h, in the same order. */
enum
{
    KELTO_FAULT_NONE,
    KELTO_FAULT_NO_ANSWER,
    KELTO_FAULT_LATE_ANSWER,
    KELTO_FAULT_WRONG_COMMAND_BYTE,
    KELTO_FAULT_WRONG_ECHO,
    KELTO_FAULT_WRONG_CHECKSUM,
    KELTO_FAULT_REFUSE_REPORT
};

#define KELTO_BOOTLOADER_REPORT_SIZE 64

kelto_bootloader* kelto_bootloader_create (void);
void kelto_bootloader_destroy (kelto_bootloader* b);

void kelto_bootloader_set_block_size (kelto_bootloader* b, int bytes);
/* fault is one of KELTO_FAULT_*; target a command code or 0 for data reports. */
void kelto_bootloader_set_fault (kelto_bootloader* b, int fault, unsigned char target, int occurrence);

/* A command report of KELTO_BOOTLOADER_REPORT_SIZE bytes (without the report ID).
 * Returns -1 when the report is refused, 1 when it is answered (the answer's
 * 64 bytes written to answer), 0 otherwise. */
int kelto_bootloader_command (kelto_bootloader* b, const unsigned char* report, unsigned char* answer);
/* A data report of KELTO_BOOTLOADER_REPORT_SIZE bytes. Returns -1 when refused, else 0. */
int kelto_bootloader_data (kelto_bootloader* b, const unsigned char* report);

/* The blockSize field of the first image header in bytes [0, length), or 0 without one. */
int kelto_image_header_block_size (const unsigned char* bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif
