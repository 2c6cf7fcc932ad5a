/*
 * Passes the calls of the C interface on to a C++ Bootloader inside the opaque handle, and turns
 * its outcomes into plain ints.
 */
#include "device/kelto_bootloader.h"
#include "device/Bootloader.h"

#include <cstring>

using kelto::device::Bootloader;

struct kelto_bootloader
{
    Bootloader model;
};

static_assert (KELTO_BOOTLOADER_REPORT_SIZE == Bootloader::kReportSize, "one report size");
// kelto_bootloader_set_fault casts the number straight to the model's enum, so both lists must
// keep the same numbering.
static_assert (KELTO_FAULT_REFUSE_REPORT == (int) Bootloader::Fault::refuseReport, "the faults in the same order");

extern "C" {

kelto_bootloader* kelto_bootloader_create (void)
{
    return new kelto_bootloader;
}

void kelto_bootloader_destroy (kelto_bootloader* b)
{
    delete b;
}

void kelto_bootloader_set_block_size (kelto_bootloader* b, int bytes)
{
    b->model.setBlockSize (bytes);
}

void kelto_bootloader_set_fault (kelto_bootloader* b, int fault, unsigned char target, int occurrence)
{
    // Turns a number outside the enum into no fault before the cast: 7 is past
    // KELTO_FAULT_REFUSE_REPORT, which is 6, and becomes 0.
    if (fault < KELTO_FAULT_NONE || fault > KELTO_FAULT_REFUSE_REPORT)
        fault = KELTO_FAULT_NONE;
    b->model.setFault ((Bootloader::Fault) fault, target, occurrence);
}

int kelto_bootloader_command (kelto_bootloader* b, const unsigned char* report, unsigned char* answer)
{
    const auto outcome = b->model.command (report);
    if (outcome.refused)
        return -1;
    if (! outcome.answered)
        return 0;
    // The caller's buffer is written only here; on -1 and 0 it keeps its old content.
    std::memcpy (answer, outcome.answer.bytes.data(), outcome.answer.bytes.size());
    return 1;
}

int kelto_bootloader_data (kelto_bootloader* b, const unsigned char* report)
{
    return b->model.data (report).refused ? -1 : 0;
}

int kelto_image_header_block_size (const unsigned char* bytes, size_t length)
{
    return Bootloader::headerBlockSize (bytes, length);
}

} // extern "C"
