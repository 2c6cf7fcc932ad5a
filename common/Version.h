#pragma once

namespace kelto
{
// The program's version: the window's application object, keltoutil --version,
// the Windows version record and the packages all take it from
// project(VERSION) in the top-level CMakeLists.txt.
const char* programVersion() noexcept;
} // namespace kelto
