// Where the library looks for its bank file, and the system root for tests.
#include "Control.h"
#include "SystemRoot.h"

#include <cstdlib>
#include <sys/stat.h>

namespace keldro {
namespace {

bool IsFile(const std::string &path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Variable(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

std::optional<std::string> FindBankFile()
{
    // KELDRO_SIM_CONFIG is the earlier name, from when the bank held
    // simulated cards only.
    for (const char *variable : {"KELDRO_BANK", "KELDRO_SIM_CONFIG"}) {
        if (std::string named = Variable(variable); !named.empty()) {
            return named;
        }
    }
    // A program started from the desktop menu has no variable of its own:
    // the user's configuration folder, then the system's.
    std::string config = Variable("XDG_CONFIG_HOME");
    if (!config.starts_with('/')) {
        const std::string home = Variable("HOME");
        config = home.starts_with('/') ? home + "/.config" : "";
    }
    if (!config.empty() && IsFile(config + "/keldro/bank.toml")) {
        return config + "/keldro/bank.toml";
    }
    if (std::string system = SystemPath("/etc/keldro/bank.toml"); IsFile(system)) {
        return system;
    }
    return std::nullopt;
}

void UseSystemRoot(const std::string &root)
{
    SetSystemRoot(root);
}

} // namespace keldro
