// keldro-cards: from a card in the slot to the window. Finds the machine's
// PCI devices and kernel watchdogs, binds a card safely, drafts its bank
// file entry and says what would stop a bank's cards in the window.
#include "Command.h"

#include <cstdio>
#include <iostream>

namespace keldrocards {
namespace {

void PrintCouldNotRun(const CouldNotRun &fault, bool json)
{
    if (json) {
        PrintJsonLine(ErrorJson(fault));
    }
    std::cerr << "keldro-cards: " << fault.cause() << "\n";
    if (!fault.fix().empty()) {
        std::cerr << "  fix: " << fault.fix() << "\n";
    }
}

// Whether the command given asked for JSON.
bool JsonAsked(const CLI::App &app)
{
    for (const CLI::App *command : app.get_subcommands()) {
        const CLI::Option *flag = command->get_option_no_throw("--json");
        if (flag != nullptr && flag->count() != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void AddJsonFlag(CLI::App &command, bool &json)
{
    command.add_flag("--json", json,
                     "JSON on stdout: one document for list and check, one object per line for the "
                     "others (docs/keldro-cards.md)");
}

std::string JsonText(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PrintJsonLine(const nlohmann::json &object)
{
    std::cout << JsonText(object) << std::endl;
}

nlohmann::json ErrorJson(const CouldNotRun &fault)
{
    return {{"error", {{"cause", fault.cause()}, {"fix", fault.fix()}}}};
}

int Run(int argc, const char *const *argv)
{
    CLI::App app{
        "From a card in the slot to the window: lists the machine's PCI devices and "
        "kernel watchdogs, binds a card to vfio-pci, drafts its bank file entry and "
        "checks a bank file against the machine; then runs the window's calls on the bank's "
        "cards from a shell (read, write, wait, watchdog) and check plans (run).",
        "keldro-cards"};
    app.require_subcommand(1);
    app.footer("Exit status: 0 success (every card would work), 1 failed (a card would not "
               "work), 2 could not run (no bank file, a usage error, a card missing, refused "
               "or busy). See keldro-cards(1) and docs/keldro-cards.md.\n");

    Exit exit = Exit::Ok;
    // Each command family registers itself here.
    AddListCommand(app, exit);
    AddDraftCommand(app, exit);
    AddCheckCommand(app, exit);
    AddBindCommands(app, exit);
    AddCallCommands(app, exit);
    AddRunCommand(app, exit);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &fault) {
        // --help and --version end with CLI11's success; every other fault of
        // the command line is a usage error.
        const int status = app.exit(fault);
        return status == 0 ? 0 : static_cast<int>(Exit::CouldNotRun);
    } catch (const CouldNotRun &fault) {
        PrintCouldNotRun(fault, JsonAsked(app));
        return static_cast<int>(Exit::CouldNotRun);
    }
    return static_cast<int>(exit);
}

} // namespace keldrocards
