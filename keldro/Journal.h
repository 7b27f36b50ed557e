// The record of KELDRO calls that tests read back.
#pragma once

#include "Control.h"

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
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
// exact however many calls fall off the front. A call is recorded on every
// wait, so once the journal is full it reuses the oldest call's storage
// rather than allocating.
class CallJournal
{
public:
    static constexpr std::size_t kDefaultCapacity = 100'000;

    void Record(std::string_view function, std::string_view args);
    std::vector<Call> Calls() const;
    std::size_t Count(std::string_view function) const;
    void Clear();
    // Drops the oldest calls at once if more than capacity are kept.
    void SetCapacity(std::size_t capacity);

private:
    using Counts = std::map<std::string, std::size_t, std::less<>>;

    mutable std::mutex mutex_;
    std::size_t capacity_ = kDefaultCapacity;
    // The calls kept, oldest at first_ once the ring has wrapped; it grows
    // to capacity_, then each call takes the oldest one's place.
    std::vector<Call> calls_;
    std::size_t first_ = 0;
    Counts counts_;
    // The count found last: a wait loop records the same function again and
    // again. counts_.end() when none.
    Counts::iterator lastCount_ = counts_.end();
};

// Arguments as the journal shows them: decimal integers, doubles in their
// shortest form that reads back to the same value, separated by ", ".
// Formatted in place, with no allocation, for up to kMaxArgs arguments.
class ArgList
{
public:
    static constexpr std::size_t kMaxArgs = 8;

    template <std::integral T> ArgList &operator<<(T value)
    {
        if constexpr (std::signed_integral<T>) {
            return Append(static_cast<long long>(value));
        } else {
            return Append(static_cast<unsigned long long>(value));
        }
    }
    ArgList &operator<<(double value);

    std::string_view View() const { return {text_.data(), size_}; }
    std::string Take() const { return std::string(View()); }

private:
    // The longest argument, a double such as "-2.2250738585072014e-308",
    // with its separator.
    static constexpr std::size_t kArgChars = 26;

    template <typename T> ArgList &Append(T value)
    {
        if (size_ > 0) {
            text_[size_++] = ',';
            text_[size_++] = ' ';
        }
        // Room for one more argument is always left: see kMaxArgs.
        const auto result = std::to_chars(text_.data() + size_, text_.data() + text_.size(), value);
        size_ = static_cast<std::size_t>(result.ptr - text_.data());
        return *this;
    }

    std::array<char, kMaxArgs * kArgChars> text_;
    std::size_t size_ = 0;
};

template <typename... Args> std::string FormatArgs(Args... args)
{
    static_assert(sizeof...(Args) <= ArgList::kMaxArgs);
    ArgList list;
    ((list << args), ...);
    return list.Take();
}

} // namespace keldro
