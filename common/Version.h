#pragma once

namespace kelto
{
// The program's version ("0.2.0"): the window's application object, keltoutil
// --version and the packages all take it from project(VERSION) in the
// top-level CMakeLists.txt.
const char* programVersion() noexcept;
} // namespace kelto
