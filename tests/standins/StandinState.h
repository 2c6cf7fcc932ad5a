#pragma once

// The ALSA stand-in's state file (KELTO_ALSA_STANDIN_STATE) as the tests in
// this folder read it: key=value lines, some keys repeated, replaced whole
// whenever the stand-in's sequencer changes.

#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelto::test
{

struct StandinState
{
    std::multimap<std::string, std::string> values;

    std::string get (const std::string& key) const
    {
        auto it = values.find (key);
        return it == values.end() ? std::string() : it->second;
    }
    int number (const std::string& key) const { return std::atoi (get (key).c_str()); }
    double real (const std::string& key) const { return std::atof (get (key).c_str()); }
    std::vector<std::string> all (const std::string& key) const
    {
        std::vector<std::string> result;
        auto range = values.equal_range (key);
        for (auto it = range.first; it != range.second; ++it)
            result.push_back (it->second);
        return result;
    }
};

inline std::string envPath (const char* name)
{
    const char* v = std::getenv (name);
    return v != nullptr ? v : "";
}

inline StandinState readState()
{
    StandinState state;
    std::ifstream in (envPath ("KELTO_ALSA_STANDIN_STATE"));
    std::string line;
    while (std::getline (in, line))
    {
        const auto eq = line.find ('=');
        if (eq != std::string::npos)
            state.values.emplace (line.substr (0, eq), line.substr (eq + 1));
    }
    return state;
}

// Runs the message loop until the state says what is asked, or the time is up.
inline bool waitForState (const std::function<bool (const StandinState&)>& condition, int timeoutMs = 5000)
{
    return runUntil ([&] { return condition (readState()); }, timeoutMs);
}

} // namespace kelto::test
