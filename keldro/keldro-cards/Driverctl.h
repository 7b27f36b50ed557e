// The system's own commands that bind and unbind run beside their sysfs
// writes: modprobe for a driver's module, driverctl for overrides that
// survive a reboot. Each is run from under the library's system root, so a
// test's stand-in tree brings stand-ins and this machine's are never run.
#pragma once

#include <string>
#include <vector>

namespace keldrocards {

inline constexpr const char *ModprobeCommand = "/sbin/modprobe";
inline constexpr const char *DriverctlCommand = "/usr/sbin/driverctl";

// Runs the command at an absolute system path with these arguments, its
// output left to ours, in an environment of its own: a fixed PATH and
// LC_ALL=C, nothing of ours. Its exit status, or -1 with error set when it could
// not be started or ended by a signal.
int RunSystemCommand(const std::string &command, const std::vector<std::string> &args,
                     std::string &error);

// Whether the command exists and may be run.
bool SystemCommandExists(const std::string &command);

// The file in which driverctl records a device's override ("pci-ADDRESS" in
// /etc/driverctl.d), and whether it holds one.
std::string DriverctlOverrideFile(const std::string &address);
bool DriverctlRecorded(const std::string &address);

} // namespace keldrocards
