/*
 * Puts one process-wide prefix in front of absolute system paths. The setter, the query and the
 * path builder share it under a mutex; SystemPath returns a copy, so a later change of root leaves
 * paths already built alone.
 */
#include "SystemRoot.h"

#include <mutex>

namespace keldro {
namespace {

struct Root
{
    std::mutex mutex;
    std::string prefix; // empty for "/"
};

Root &TheRoot()
{
    static Root root;
    return root;
}

} // namespace

void SetSystemRoot(std::string root)
{
    // "/tmp/t/" is kept as "/tmp/t", so "/sys" gives "/tmp/t/sys"; "/" alone becomes the empty
    // prefix.
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    Root &current = TheRoot();
    const std::lock_guard lock(current.mutex);
    current.prefix = std::move(root);
}

bool StandInSystemRoot()
{
    Root &current = TheRoot();
    const std::lock_guard lock(current.mutex);
    return !current.prefix.empty();
}

std::string SystemPath(std::string_view absolute)
{
    Root &current = TheRoot();
    const std::lock_guard lock(current.mutex);
    return current.prefix + std::string(absolute);
}

} // namespace keldro
