/*
 * Keeps a bounded queue of recent calls beside per-function totals, both guarded by one mutex, and
 * joins call arguments into text. Trimming touches only the queue, so a dropped call still counts.
 */
#include "Journal.h"

namespace keldro {

void CallJournal::Record(std::string_view function, std::string args)
{
    const std::lock_guard lock(mutex_);
    auto count = counts_.find(function);
    // The map is searched by string_view, so a key string is built only for a function's first
    // call.
    if (count == counts_.end()) {
        count = counts_.emplace(std::string(function), 0).first;
    }
    ++count->second;
    calls_.push_back(Call{count->first, std::move(args)});
    Trim();
}

std::vector<Call> CallJournal::Calls() const
{
    const std::lock_guard lock(mutex_);
    return {calls_.begin(), calls_.end()};
}

std::size_t CallJournal::Count(std::string_view function) const
{
    const std::lock_guard lock(mutex_);
    const auto count = counts_.find(function);
    return count == counts_.end() ? 0 : count->second;
}

void CallJournal::Clear()
{
    const std::lock_guard lock(mutex_);
    calls_.clear();
    counts_.clear();
}

void CallJournal::SetCapacity(std::size_t capacity)
{
    const std::lock_guard lock(mutex_);
    capacity_ = capacity;
    Trim();
}

void CallJournal::Trim()
{
    // With capacity 0 the call just recorded is dropped too, though its count stays.
    while (calls_.size() > capacity_) {
        calls_.pop_front();
    }
}

ArgList &ArgList::operator<<(double value)
{
    return Append(value);
}

void ArgList::Separate()
{
    if (!text_.empty()) {
        text_ += ", ";
    }
}

} // namespace keldro
