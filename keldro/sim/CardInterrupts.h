// What each card has for interrupts: its line and a periodic source on it.
#pragma once

#include "InterruptLine.h"
#include "PeriodicSource.h"

#include <memory>

namespace keldro::sim {

class CardInterrupts
{
public:
    CardInterrupts() = default;
    // Stops the periodic source and retires the line, so a wait still
    // blocked in it (a test's mistake) fails rather than waits for ever.
    ~CardInterrupts();
    CardInterrupts(const CardInterrupts &) = delete;
    CardInterrupts &operator=(const CardInterrupts &) = delete;

    InterruptLine &line() { return *line_; }
    // For a wait call, which must keep the line alive while it blocks.
    std::shared_ptr<InterruptLine> SharedLine() const { return line_; }
    PeriodicSource &periodic() { return periodic_; }

private:
    std::shared_ptr<InterruptLine> line_ = std::make_shared<InterruptLine>();
    PeriodicSource periodic_{line_};
};

} // namespace keldro::sim
