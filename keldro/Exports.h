// Shared by the Exports*.cpp files that define the KELDRO functions.
#pragma once

#include "Bank.h"
#include "Journal.h"

#include <KELDRO.h>
#include <string_view>

namespace keldro {

// Every KELDRO function records itself first, with its arguments as passed.
// Pointer arguments are left out: they say nothing about the call.
template <typename... Args> void Log(std::string_view function, Args... args)
{
    static_assert(sizeof...(Args) <= ArgList::kMaxArgs);
    ArgList list;
    ((list << args), ...);
    Bank::Instance().journal().Record(function, list.View());
}

// Runs action on the card at an index under the bank's lock; otherwise for
// a bad index.
template <typename Result, typename Action>
Result OnCard(int32_t card, Result otherwise, Action action)
{
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    return found != nullptr ? action(*found) : otherwise;
}

} // namespace keldro
