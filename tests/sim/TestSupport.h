// Shared by the simulated library's test suites.
#pragma once

#include <KELDRO.h>
#include <cstdint>
#include <optional>
#include <sim/Control.h>
#include <string>
#include <vector>

namespace simtest {

// Back to the default bank, an empty journal of the default capacity.
void ResetLibrary();

sim::CardSetup MakeCard(std::string name, uint32_t deviceId, uint32_t base);
sim::BankSetup MakeBank(std::vector<sim::CardSetup> cards,
                        std::optional<int32_t> reportedCardCount = std::nullopt);
sim::CardFaults FailingQuery();

// Each suite; main runs them in turn.
int RunBankFileTests(int argc, char **argv);
int RunCardQueryTests(int argc, char **argv);
int RunJournalTests(int argc, char **argv);
int RunRegisterTests(int argc, char **argv);
int RunStartupTests(int argc, char **argv);

} // namespace simtest
