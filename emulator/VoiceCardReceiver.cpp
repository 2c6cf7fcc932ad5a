/*
 * Hands voice-card messages with their wire times to the device model, announces the model's
 * changes to JUCE listeners, and gives out its record of the last stream in JUCE types.
 */
#include "emulator/VoiceCardReceiver.h"

namespace kelto::emu
{

VoiceCardReceiver::VoiceCardReceiver()
{
    model.onChange = [this] { sendChangeMessage(); };
}

VoiceCardReceiver::~VoiceCardReceiver() = default;

void VoiceCardReceiver::receive (const juce::MidiMessage& message, double startMs, double endMs)
{
    model.receive (message.getRawData(), message.getRawDataSize(), startMs, endMs);
}

VoiceCardReceiver::Stream VoiceCardReceiver::getLastStream() const
{
    const auto s = model.getLastStream();

    // Copied field by field: a field added to Stream keeps its default until it is also copied
    // here.
    Stream result;
    result.begun = s.begun;
    result.ended = s.ended;
    result.messages = s.messages;
    result.blocks = s.blocks;
    result.blockSize = s.blockSize;
    result.image = s.image;
    for (const auto& v : s.violations)
        result.violations.add (juce::String (v));
    result.gaps = s.gaps;
    result.minGapMs = s.minGapMs;
    result.maxGapMs = s.maxGapMs;
    result.totalMs = s.totalMs;
    return result;
}

} // namespace kelto::emu
