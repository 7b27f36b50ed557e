// The record of KELDRO calls that tests read back.
#pragma once

#include "Control.h"

#include <charconv>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldro {

// Keeps the most recent calls and a running count per function. Bounded
// because an interrupt storm makes millions of calls; the counts stay
// exact however many calls fall off the front.
class CallJournal
{
public:
    static constexpr std::size_t kDefaultCapacity = 100'000;

    void Record(std::string_view function, std::string args);
    std::vector<Call> Calls() const;
    std::size_t Count(std::string_view function) const;
    void Clear();
    // Drops the oldest calls at once if more than capacity are kept.
    void SetCapacity(std::size_t capacity);

private:
    void Trim();

    mutable std::mutex mutex_;
    std::size_t capacity_ = kDefaultCapacity;
    std::deque<Call> calls_;
    std::map<std::string, std::size_t, std::less<>> counts_;
};

// Arguments as the journal shows them: decimal integers, doubles in their
// shortest form that reads back to the same value, separated by ", ".
class ArgList
{
public:
    template <std::integral T> ArgList &operator<<(T value)
    {
        if constexpr (std::signed_integral<T>) {
            return Append(static_cast<long long>(value));
        } else {
            return Append(static_cast<unsigned long long>(value));
        }
    }
    ArgList &operator<<(double value);

    std::string Take() { return std::move(text_); }

private:
    template <typename T> ArgList &Append(T value)
    {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        Separate();
        text_.append(buffer, result.ptr);
        return *this;
    }
    void Separate();

    std::string text_;
};

template <typename... Args> std::string FormatArgs(Args... args)
{
    ArgList list;
    ((list << args), ...);
    return list.Take();
}

} // namespace keldro
