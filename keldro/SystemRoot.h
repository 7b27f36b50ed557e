// Where the library finds the system's /sys, /dev and /etc.
#pragma once

#include <string>
#include <string_view>

namespace keldro {

// "/" on a running system. Tests point it at a folder that holds stand-in
// files, so no real device is ever touched by them.
void SetSystemRoot(std::string root);

// Whether tests pointed the library at stand-in files.
bool StandInSystemRoot();

// An absolute system path under the root: "/sys/class/watchdog" becomes
// "<root>/sys/class/watchdog".
std::string SystemPath(std::string_view absolute);

} // namespace keldro
