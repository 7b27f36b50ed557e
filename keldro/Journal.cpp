/*
 * Keeps a ring of recent calls beside a tally per function, both under one mutex. Recording
 * updates the tally first, then the ring; reading back copies the ring out, oldest first. Clearing
 * and resizing put the oldest slot back at index 0, which appending relies on.
 */
#include "Journal.h"

#include <algorithm>

namespace keldro {

void CallJournal::Record(std::string_view function, std::string_view args)
{
    const std::lock_guard lock(mutex_);
    // Map insertions keep iterators valid, so the cached one lasts until Clear.
    if (lastCount_ == counts_.end() || lastCount_->first != function) {
        lastCount_ = counts_.find(function);
        if (lastCount_ == counts_.end()) {
            lastCount_ = counts_.emplace(std::string(function), 0).first;
        }
    }
    ++lastCount_->second;
    // Capacity 0 keeps no calls but still counts them.
    if (capacity_ == 0) {
        return;
    }
    if (calls_.size() < capacity_) {
        calls_.push_back(Call{lastCount_->first, std::string(args)});
        return;
    }
    // Full: the oldest call's strings take the new one's text, their
    // storage reused.
    Call &oldest = calls_[first_];
    oldest.function.assign(lastCount_->first);
    oldest.args.assign(args);
    // With three slots, first_ goes 0, 1, 2, 0.
    first_ = first_ + 1 == calls_.size() ? 0 : first_ + 1;
}

std::vector<Call> CallJournal::Calls() const
{
    const std::lock_guard lock(mutex_);
    std::vector<Call> calls;
    calls.reserve(calls_.size());
    const auto first = calls_.begin() + static_cast<std::ptrdiff_t>(first_);
    calls.insert(calls.end(), first, calls_.end());
    calls.insert(calls.end(), calls_.begin(), first);
    return calls;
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
    first_ = 0;
    counts_.clear();
    // Emptying the map invalidated the cached iterator, which Record would otherwise dereference.
    lastCount_ = counts_.end();
}

void CallJournal::SetCapacity(std::size_t capacity)
{
    const std::lock_guard lock(mutex_);
    // Oldest first, then only the newest capacity calls kept.
    std::rotate(calls_.begin(), calls_.begin() + static_cast<std::ptrdiff_t>(first_), calls_.end());
    // Growing needs this: push_back then appends after the newest call.
    first_ = 0;
    // Five kept with capacity 3: the first two go.
    if (calls_.size() > capacity) {
        calls_.erase(calls_.begin(),
                     calls_.begin() + static_cast<std::ptrdiff_t>(calls_.size() - capacity));
    }
    capacity_ = capacity;
}

ArgList &ArgList::operator<<(double value)
{
    return Append(value);
}

} // namespace keldro
