// run PLAN.toml: a plan's checks, with results as TAP (default) or JSON
// Lines on stdout and JUnit XML in a file.
#include "CallOptions.h"
#include "PlanResults.h"
#include "SignalPipe.h"

#include <iostream>

namespace keldrocards {
namespace {

struct RunOptions
{
    std::string plan;
    std::string junit;
    std::string journal;
    bool json = false;
};

// Ends in CouldNotRun when the plan, the report or the run itself failed, and in Failed only when
// a complete run had failing checks.
Exit RunChecks(const RunOptions &options)
{
    // Read whole before anything is touched: a plan that cannot be read
    // runs nothing.
    Plan plan;
    try {
        plan = ReadPlan(options.plan);
    } catch (const PlanError &fault) {
        throw CouldNotRun(fault.what(), "mend the plan at that line (docs/keldro-cards.md has "
                                        "the format); nothing ran");
    }
    JournalKeeper keeper(options.journal);
    // Declared before the run and alive until this function returns, so the handlers stay in place
    // while the sinks finish.
    SignalPipe signals;
    TapSink tap(std::cout);
    JsonLinesSink json(std::cout);
    JUnitSink junit(options.junit);
    // Exactly one of the two stdout sinks is used, so TAP and JSON Lines never mix. The list holds
    // bare pointers to the locals above, which outlive the run.
    std::vector<ResultSink *> sinks = {options.json ? static_cast<ResultSink *>(&json) : &tap};
    if (!options.junit.empty()) {
        sinks.push_back(&junit);
    }
    PlanRun run;
    try {
        run = RunPlan(plan, sinks, &signals);
    } catch (const PlanError &fault) {
        throw CouldNotRun(fault.what(), "mend the plan at that line; nothing ran");
    }
    std::string why;
    // A report that was asked for but not written outweighs the check results, even when all
    // passed.
    if (!options.junit.empty() && !junit.Written(why)) {
        std::cerr << "keldro-cards: " << why << "\n";
        return Exit::CouldNotRun;
    }
    // Tested before Passed(), which is also false for a stopped run and would turn it into
    // Exit::Failed.
    if (run.bailOut) {
        std::cerr << "keldro-cards: the run stopped: " << *run.bailOut << "\n";
        return Exit::CouldNotRun;
    }
    return run.Passed() ? Exit::Ok : Exit::Failed;
}

} // namespace

void AddRunCommand(CLI::App &app, Exit &exit)
{
    auto options = std::make_shared<RunOptions>();
    CLI::App *command = app.add_subcommand(
        "run", "Run a check plan (PLAN.toml): named checks per card, results as TAP 13 on "
               "stdout (JSON Lines with --json) and JUnit XML with --junit");
    command->add_option("plan", options->plan, "The plan file (TOML)")->required();
    command->add_option("--junit", options->junit, "Write the results as JUnit XML to FILE");
    AddJournalOption(*command, options->journal);
    AddJsonFlag(*command, options->json);
    command->callback([options, &exit] { exit = RunChecks(*options); });
}

} // namespace keldrocards
