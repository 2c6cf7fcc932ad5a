#pragma once

#include <cstddef>

// How long MIDI bytes take to reach the Kelto, and how much the system's MIDI
// output holds at once. The program paces itself by these figures because no
// MIDI API tells it when the bytes have left the computer: on Linux the
// sequencer's direct send returns as soon as the kernel has copied the event
// into the port's output buffer, and the USB MIDI driver drains that buffer
// later; CoreMIDI's send is asynchronous too.
namespace kelto::midiWire
{
// The slowest rate the Kelto may take bytes at: DIN MIDI, 31,250 bit/s, ten
// bits a byte (start, eight data, stop). A Kelto on USB forwards its voice-card
// messages at this rate; over USB itself bytes go faster, so timing a message
// at this rate never counts it as arrived too early.
constexpr double kDinBytesPerSecond = 3125.0;

// What the USB host adds on top: bytes leave in 1 ms frames, so a short message
// can reach the Kelto a frame or two after its time at DIN rate.
constexpr double kDeliveryAllowanceMs = 2.0;

// The kernel's output buffer of a hardware MIDI port: one page
// (sound/core/seq/seq_midi.c, output_buffer_size = PAGE_SIZE). An event that
// does not fit into what is free is dropped there without a word to the sender
// (dump_midi returns -ENOMEM, event_process_midi ignores it), so no message may
// be longer, and the next one may go only once the last has drained.
constexpr size_t kOutputBufferBytes = 4096;

// Time on the wire of a message of that many bytes at DIN rate.
constexpr double dinTimeMs (size_t bytes) { return (double) bytes * 1000.0 / kDinBytesPerSecond; }

// From the send to when the Kelto has the whole message, at the latest.
constexpr double deliveryTimeMs (size_t bytes) { return dinTimeMs (bytes) + kDeliveryAllowanceMs; }
} // namespace kelto::midiWire
