// The control socket's requests: one line in, a complete answer out.
// Separate from the socket so the protocol is tested without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldro::sim::control {

// A periodic source that a RATE request set, and when it is to stop, if
// the request gave a duration.
struct RateChange
{
    int32_t card = 0;
    std::optional<std::chrono::steady_clock::time_point> stopAt;
};

struct Answer
{
    std::string text; // whole lines, the last "OK ..." or "ERROR ..."
    std::optional<RateChange> rate;
};

// Carries out one request (its line feed removed). Never throws: every
// fault becomes an error answer, and a refused request changes nothing.
// Takes the bank's lock only for the moment each step needs it.
Answer Execute(std::string_view request);

// The answer to a request that could not be read, e.g. one too long.
std::string ErrorAnswer(std::string_view message);

} // namespace keldro::sim::control
