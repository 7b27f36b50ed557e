// A plan run's results in the forms CI systems read: TAP version 13 and
// JSON Lines as the checks run, JUnit XML once the run ends.
#pragma once

#include "PlanRun.h"

#include <ostream>
#include <string>

namespace keldrocards {

// TAP version 13: the plan line, one test line per check with a YAML block
// of what was expected and seen for a failure, the card identities as
// comments, "Bail out!" when the run stops.
class TapSink : public ResultSink
{
public:
    explicit TapSink(std::ostream &out) : out_(out) {}
    void Started(const PlanRun &run, std::size_t checks) override;
    void Checked(const CardRun &card, const CheckResult &result, std::size_t number) override;
    void Finished(const PlanRun &run) override;

private:
    std::ostream &out_;
};

// JSON Lines: a "run" object, a "card" object before each card's checks,
// a "check" object per check and an "end" object (docs/keldro-cards.md).
class JsonLinesSink : public ResultSink
{
public:
    explicit JsonLinesSink(std::ostream &out) : out_(out) {}
    void Started(const PlanRun &run, std::size_t checks) override;
    void Checked(const CardRun &card, const CheckResult &result, std::size_t number) override;
    void Finished(const PlanRun &run) override;

private:
    std::ostream &out_;
    const CardRun *lastCard_ = nullptr;
};

// JUnit XML as GitLab and Jenkins read it, written to a file at the end:
// a test suite per card with its identity as properties, a test case per
// check, a failure with what was expected and seen, checks the run did
// not reach skipped.
class JUnitSink : public ResultSink
{
public:
    // Opens the file at once (OutputFile's rules); empty: writes nothing.
    explicit JUnitSink(std::string path) : file_(std::move(path)) {}
    void Started(const PlanRun &, std::size_t) override {}
    void Checked(const CardRun &, const CheckResult &, std::size_t) override {}
    void Finished(const PlanRun &run) override;
    // False, with why, when the file could not be written.
    bool Written(std::string &why) const
    {
        why = failure_;
        return failure_.empty();
    }

private:
    OutputFile file_;
    std::string failure_;
};

// The JUnit document of a run.
std::string JUnitXml(const PlanRun &run);

} // namespace keldrocards
