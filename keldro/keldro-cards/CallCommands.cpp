// The commands that call the library as the window does: read, write, wait
// and watchdog.
#include "CallOptions.h"

namespace keldrocards {

void AddCallCommands(CLI::App &app, Exit &exit)
{
    AddRegisterCommands(app, exit);
    AddWaitCommand(app, exit);
    AddWatchdogCommand(app, exit);
}

} // namespace keldrocards
