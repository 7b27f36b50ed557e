// Shared by the Exports*.cpp files that define the KELDRO functions.
#pragma once

#include "Bank.h"
#include "Journal.h"

#include <KELDRO.h>
#include <string_view>

namespace sim {

// Every KELDRO function records itself first, with its arguments as passed.
// Pointer arguments are left out: they say nothing about the call.
template <typename... Args> void Log(std::string_view function, Args... args)
{
    Bank::Instance().journal().Record(function, FormatArgs(args...));
}

} // namespace sim
