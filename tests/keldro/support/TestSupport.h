// Shared by the library's test suites.
#pragma once

#include <KELDRO.h>
#include <cstdint>
#include <functional>
#include <keldro/sim/Control.h>
#include <optional>
#include <string>
#include <vector>

namespace keldrotest {

// Back to the default bank, an empty journal of the default capacity.
void ResetLibrary();

keldro::CardSetup MakeCard(std::string name, uint32_t deviceId, uint32_t base);
keldro::BankSetup MakeBank(std::vector<keldro::CardSetup> cards,
                           std::optional<int32_t> reportedCardCount = std::nullopt);
keldro::CardFaults FailingQuery();

// Runs what, and gives its answer, as a user that permissions stop: this
// user, or as root (whom none stop) nobody (uid 65534) in a child process.
// Files this user owns in mode 0 stop either; a test gives root's files
// that mode, or 0700/0600, which stop nobody too.
std::string AsUserWithoutPrivileges(const std::function<std::string()> &what);
// The uid AsUserWithoutPrivileges runs as.
unsigned UnprivilegedUid();

// The path fd was opened by, as /proc/self/fd names it; empty when that
// cannot be read.
std::string DescriptorPath(int fd);

// Each suite; main runs them in turn.
int RunBankFileTests(int argc, char **argv);
int RunCardQueryTests(int argc, char **argv);
int RunJournalTests(int argc, char **argv);
int RunRealBankFileTests(int argc, char **argv);
int RunStartupTests(int argc, char **argv);

} // namespace keldrotest
