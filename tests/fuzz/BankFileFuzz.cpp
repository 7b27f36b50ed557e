// Fuzzes the bank file reader: whatever bytes the file holds, it gives a
// bank or one error line naming the file, never a crash, a hang or a leak.
// Seeded with the manuals' examples (keldro/sim/README.md, docs/real-cards.md).
//
// Reading and checking a bank file opens nothing but the file and looks at
// nothing but it and the folders and links on its path, even for real
// cards; the sandbox makes
// sure no input can reach a device all the same. No bank read is served.
#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string path = fuzz::WriteInput("bank.toml", data, size);

    std::string error;
    const std::optional<keldro::BankSetup> bank = keldro::LoadBankFile(path, error);
    if (bank) {
        Check(error.empty());
        Check(!bank->reportedCardCount || *bank->reportedCardCount <= 65536);
    } else {
        const std::string prefix = "libKELDRO: " + path + ":";
        Check(error.size() > prefix.size() && error.starts_with(prefix));
        Check(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos);
    }
    return 0;
}
