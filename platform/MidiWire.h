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

// What the way to the Kelto adds on top, none of which the sender can see:
// bytes leave in 1 ms USB frames, an endpoint may be served only every few
// frames, and the Kelto forwards to its voice cards with gaps of its own, so a
// message can arrive later than its time at DIN rate, by a share of that time
// and by some milliseconds more. The pause after a send keeps this margin so
// that a delay within it never comes out of the pause at the Kelto.
constexpr double kDeliveryAllowanceShare = 0.05;
constexpr double kDeliveryAllowanceMs = 10.0;

// The kernel's output buffer of a hardware MIDI port: one page
// (sound/core/seq/seq_midi.c, output_buffer_size = PAGE_SIZE). An event that
// does not fit into what is free is dropped there without a word to the sender
// (dump_midi returns -ENOMEM, event_process_midi ignores it), so no message may
// be longer, and the next one may go only once the last has drained.
constexpr size_t kOutputBufferBytes = 4096;

// Time on the wire of a message of that many bytes at DIN rate.
constexpr double dinTimeMs (size_t bytes) { return (double) bytes * 1000.0 / kDinBytesPerSecond; }

// From the send to when the Kelto has the whole message, at the latest.
constexpr double deliveryTimeMs (size_t bytes)
{
    return dinTimeMs (bytes) * (1.0 + kDeliveryAllowanceShare) + kDeliveryAllowanceMs;
}
} // namespace kelto::midiWire
