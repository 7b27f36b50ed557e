// Runs a check plan card by card through the library's KELDRO functions,
// handing each result to the sinks (TAP, JSON Lines, JUnit) as it comes.
#pragma once

#include "CardIdentity.h"
#include "Plan.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace keldrocards {

class SignalPipe;

struct CheckResult
{
    std::string name;
    std::string kind; // KindName
    uint32_t line = 0;
    bool ran = false; // false: the run stopped before it
    bool passed = false;
    std::string expected; // what the check expected, and what it saw
    std::string seen;
    double seconds = 0.0;
};

struct CardRun
{
    std::string label; // as the plan named the card
    CardIdentity identity;
    std::vector<CheckResult> results;
};

struct PlanRun
{
    std::string plan;
    std::string bank; // the bank file read, or "the simulated default bank"
    std::string host;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::vector<CardRun> cards;
    std::optional<std::string> bailOut; // why the run stopped, when it did

    std::size_t Count(bool passed) const;
    bool Passed() const { return !bailOut && Count(false) == 0; }
};

// Where results go as the run makes them.
class ResultSink
{
public:
    virtual ~ResultSink() = default;
    // Before the first check: every card resolved and identified.
    virtual void Started(const PlanRun &run, std::size_t checks) = 0;
    // number counts from 1 across the plan.
    virtual void Checked(const CardRun &card, const CheckResult &result, std::size_t number) = 0;
    // The end, with bailOut set if the run stopped.
    virtual void Finished(const PlanRun &run) = 0;
};

// Reads the plan's bank (its 'bank' file, else the default lookup), finds
// and identifies each card, and only then runs the checks. Throws
// PlanError for a check that does not fit its card, CouldNotRun for a bank
// or card that is missing or refused, before any check runs; a card
// refused or busy later, or a signal, stops the run (bailOut).
PlanRun RunPlan(const Plan &plan, std::vector<ResultSink *> sinks, SignalPipe *signals);

} // namespace keldrocards
