/*
 * Gives test suites a library reset, small builders for simulated cards and banks, and two helpers
 * for file permission tests. The builders only fill in plain structs, so a bank takes effect once
 * a test hands it to the library. The permission helper forks when run as root and brings back
 * just a string through a pipe, so anything else the callback changes in memory is lost with the
 * child.
 */
#include "TestSupport.h"

#include <cerrno>
#include <climits>
#include <grp.h>
#include <keldro/sim/Control.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace keldrotest {

std::string DescriptorPath(int fd)
{
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = readlink(link.c_str(), path, sizeof path);
    // readlink cuts a long path silently, so a result that fills the whole buffer counts as
    // unreadable.
    return size > 0 && static_cast<std::size_t>(size) < sizeof path
               ? std::string(path, static_cast<std::size_t>(size))
               : std::string();
}

unsigned UnprivilegedUid()
{
    return geteuid() == 0 ? 65534 : geteuid();
}

std::string AsUserWithoutPrivileges(const std::function<std::string()> &what)
{
    if (geteuid() != 0) {
        return what();
    }
    int ends[2];
    if (pipe(ends) != 0) {
        return "(no pipe)";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        std::string answer = "(could not drop privileges)";
        // Groups go first and the uid last, since a process that has given up root may no longer
        // change its groups.
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
            setresuid(65534, 65534, 65534) == 0) {
            answer = what();
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t wrote = write(ends[1], answer.data() + done, answer.size() - done);
            if (wrote <= 0) {
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or flush twice.
        _exit(0);
    }
    // With this write end left open, the read loop below would never see end of file.
    close(ends[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 ? answer : "(no child)";
}

void ResetLibrary()
{
    keldro::SetJournalCapacity(100'000);
    keldro::UseBank(keldro::sim::DefaultBank());
}

keldro::CardSetup MakeCard(std::string name, uint32_t deviceId, uint32_t base)
{
    keldro::CardSetup card;
    card.name = std::move(name);
    card.deviceId = deviceId;
    card.base = base;
    return card;
}

keldro::BankSetup MakeBank(std::vector<keldro::CardSetup> cards,
                           std::optional<int32_t> reportedCardCount)
{
    keldro::BankSetup bank;
    bank.cards = std::move(cards);
    bank.reportedCardCount = reportedCardCount;
    return bank;
}

keldro::CardFaults FailingQuery()
{
    keldro::CardFaults faults;
    faults.queryFails = true;
    return faults;
}

} // namespace keldrotest
