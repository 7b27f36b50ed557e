// Fuzzes keldro-cards' plan reader: whatever bytes the plan holds, it gives
// a plan or a PlanError naming the file, never a crash, a hang, a leak or
// another exception. Seeded with the tests' plan and the inputs that once
// took the TOML parser to undefined behaviour or an abort.
//
// Reading a plan opens only the plan; the sandbox keeps the library that
// the reader links inside the fuzzer's own folder all the same.
#include "FuzzSandbox.h"

#include <Plan.h>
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
    const std::string path = Sandbox().Path("plan.toml").string();
    WriteFile(path, data, size);
    try {
        const keldrocards::Plan plan = keldrocards::ReadPlan(path);
        Check(!plan.cards.empty());
        for (const keldrocards::PlanCard &card : plan.cards) {
            Check(!card.checks.empty());
        }
    } catch (const keldrocards::PlanError &fault) {
        Check(std::string(fault.what()).starts_with(path + ":"));
    }
    return 0;
}
