// Where the library looks for its bank file, and the system root for tests.
#include "Control.h"
#include "SystemRoot.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace keldro {
namespace {

// Whether there is a bank at path, reachable or not: only a path that ends
// where nothing is, for this user as for any other, means no bank. A stat
// that is refused (a folder on the way this user may not search), a link
// to nothing, or a keldro folder that is a link to nothing is a bank that
// cannot be read, which the reader refuses naming why, rather than one
// skipped silently for the next place or the simulated cards.
bool Present(const std::string &path)
{
    struct stat info
    {
    };
    if (lstat(path.c_str(), &info) == 0) {
        return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        return true;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    return lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
           stat(folder.c_str(), &info) != 0;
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
    if (!config.empty() && Present(config + "/keldro/bank.toml")) {
        return config + "/keldro/bank.toml";
    }
    if (std::string system = SystemPath("/etc/keldro/bank.toml"); Present(system)) {
        return system;
    }
    return std::nullopt;
}

void UseSystemRoot(const std::string &root)
{
    SetSystemRoot(root);
}

} // namespace keldro
