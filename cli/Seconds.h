#pragma once

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

// Times given on the command line: a plain number of seconds within stated
// limits. NaN, infinity and numbers beyond the limits are refused with the
// limits as they are written here, so no wait can be endless or overflow the
// milliseconds it becomes.
namespace commands
{
inline CLI::Validator secondsFromTo (double lowest, double highest, bool lowestIncluded = true)
{
    const auto limits = [] (double v)
    {
        std::string text = std::to_string (v);
        text.erase (text.find_last_not_of ('0') + 1);
        if (! text.empty() && text.back() == '.')
            text.pop_back();
        return text;
    };
    const std::string range = (lowestIncluded ? "from " : "more than ") + limits (lowest) + " to " + limits (highest);

    return CLI::Validator (
        [=] (std::string& input) -> std::string
        {
            char* end = nullptr;
            const double value = std::strtod (input.c_str(), &end);
            const bool number = end != input.c_str() && *end == 0 && std::isfinite (value);
            const bool inRange = number && value <= highest && (lowestIncluded ? value >= lowest : value > lowest);
            if (! inRange)
                return "must be a number of seconds " + range + ", not '" + input + "'";
            return {};
        },
        "SECONDS " + range);
}

// The limits of each time option.
constexpr double kLongestWaitSeconds = 3600.0;   // --wait: an hour to plug the Kelto in
constexpr double kLongestAnswerSeconds = 600.0;  // --timeout, --quiet-time
} // namespace commands
