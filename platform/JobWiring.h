#pragma once

#include "platform/MidiPorts.h"

#include <functional>
#include <type_traits>
#include <utility>

namespace kelto
{
// The output a job is wired to, asked at every use: the front end may hold
// none by then (the Kelto has gone).
using OutputSource = std::function<MidiOutputPort*()>;

namespace detail
{
template <typename, typename = void>
struct HasConnectionCheck : std::false_type
{
};
template <typename Job>
struct HasConnectionCheck<Job, std::void_t<decltype (std::declval<Job&>().deviceConnected)>> : std::true_type
{
};
} // namespace detail

// The one place a job that talks to the Kelto is wired to it, for the window
// and keltoutil alike. A message counts as sent only when the output took it
// (its sendMessageNow's answer: the system refused nothing and the output was
// still connected), and the job's connection check, where it has one, asks the
// output itself whether its connection to the Kelto is still there, not merely
// whether an output is open: a Kelto unplugged and back, however briefly, is a
// new connection, and what the job sent on the old one is lost.
template <typename Job>
void wireToKelto (Job& job, OutputSource output)
{
    job.send = [output] (const juce::MidiMessage& message)
    {
        auto* port = output();
        return port != nullptr && port->sendMessageNow (message);
    };
    if constexpr (detail::HasConnectionCheck<Job>::value)
        job.deviceConnected = [output]
        {
            auto* port = output();
            return port != nullptr && port->isStillConnected();
        };
}

} // namespace kelto
