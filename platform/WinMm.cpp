/*
 * Provides the single table of WinMM calls, built on first use.
 */
#ifdef _WIN32

#include "platform/WinMm.h"

namespace kelto::winmm
{
Calls& calls()
{
    static Calls table;
    return table;
}
} // namespace kelto::winmm

#endif
