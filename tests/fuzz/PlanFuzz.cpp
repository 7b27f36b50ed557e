// Fuzzes keldro-cards' plan reader: whatever bytes the plan holds, it gives
// a plan or a PlanError naming the file, never a crash, a hang, a leak or
// another exception. Seeded with the tests' plan and the inputs that once
// took the TOML parser to undefined behaviour or an abort.
//
// Reading a plan opens only the plan; the sandbox keeps the library that
// the reader links inside the fuzzer's own folder all the same.
#include "FuzzInput.h"

#include <Plan.h>
#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string path = fuzz::WriteInput("plan.toml", data, size);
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
