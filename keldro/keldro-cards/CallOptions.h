// Options the call commands (read, write, wait, watchdog, run) share.
#pragma once

#include "Command.h"

#include <string>

namespace keldrocards {

// --journal FILE: the library's journal of the run, kept in a file.
inline void AddJournalOption(CLI::App &command, std::string &path)
{
    command.add_option("--journal", path,
                       "Write the library's journal of the run to FILE: every KELDRO call, one "
                       "'Function(args)' a line");
}

// CARD: its number in the window's list, or its name.
inline void AddCardArgument(CLI::App &command, std::string &card)
{
    command.add_option("card", card, "The card: its number in the window's list, or its name")
        ->required();
}

// The commands of each file, registered by AddCallCommands.
void AddRegisterCommands(CLI::App &app, Exit &exit);
void AddWaitCommand(CLI::App &app, Exit &exit);
void AddWatchdogCommand(CLI::App &app, Exit &exit);

} // namespace keldrocards
