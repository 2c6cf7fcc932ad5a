#pragma once

// How long the program waits on the Kelto's patch traffic, in the window and
// keltoutil alike; keltoutil's defaults and its help are these. A real Kelto
// answers a request within a fraction of a second, and a dump takes about a
// tenth of a second on the wire at MIDI speed.
namespace patchTimes
{
// A request for one place (Load from Synth, patch get --timeout).
constexpr double kAnswerSeconds = 5.0;
// A read-back after a send or a restore, and each place asked for again on
// its own after a whole-memory read.
constexpr int kReadBackAnswerMs = 2000;
// After a restore has ended, answers that missed their time and still come
// within this long are taken as its read-backs.
constexpr int kLateAnswerGraceMs = 10000;
// A whole-memory read (Dump All, Read All, patch list --quiet-time) is over
// once no dump came for this long.
constexpr double kQuietSeconds = 2.0;
// patch receive --timeout: dumps started on the Kelto, until none came for this long.
constexpr double kReceiveSeconds = 60.0;

constexpr int milliseconds (double seconds) { return seconds * 1000.0 < 1.0 ? 1 : (int) (seconds * 1000.0); }
} // namespace patchTimes
