/*
 * Returns KELTO_VERSION, which must be defined as a string when compiling.
 */
#include "common/Version.h"

namespace kelto
{
const char* programVersion() noexcept
{
    return KELTO_VERSION;
}
} // namespace kelto
