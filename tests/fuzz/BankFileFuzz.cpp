// Fuzzes the bank file reader: whatever bytes the file holds, it gives a
// bank or one error line naming the file, never a crash, a hang or a leak.
// Seeded with the manuals' examples (keldro/sim/README.md, docs/real-cards.md).
//
// Reading and checking a bank file opens nothing but the file and looks at
// nothing but it and the folders and links on its path, even for real
// cards; the sandbox makes
// sure no input can reach a device all the same. No bank read is served.
#include "FuzzSandbox.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

FuzzSandbox &Sandbox()
{
    static FuzzSandbox sandbox;
    return sandbox;
}

void WriteFile(const std::string &path, const uint8_t *data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    for (std::size_t written = 0; written < size;) {
        const ssize_t done = ::write(fd, data + written, size - written);
        Check(done > 0);
        written += static_cast<std::size_t>(done);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string path = Sandbox().Path("bank.toml").string();
    WriteFile(path, data, size);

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
