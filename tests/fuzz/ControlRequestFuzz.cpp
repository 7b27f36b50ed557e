// Fuzzes the control socket's request handling: any request line gives an
// answer or a refusal in the protocol's form, never a crash, a hang, a leak
// or an internal fault. Each input runs on a fresh default bank with the
// socket itself closed; the bank is replaced after each input, which stops
// any interrupt source a request started, so nothing runs between inputs.
#include "FuzzSandbox.h"
#include "keldro/sim/ControlCommands.h"
#include "keldro/sim/ControlPath.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Data lines "- ...", then one last line, "OK ..." or "ERROR ...", each
// ended by a line feed.
void CheckForm(std::string_view answer)
{
    Check(!answer.empty() && answer.back() == '\n');
    answer.remove_suffix(1);
    const std::size_t lastStart = answer.rfind('\n') + 1; // 0 when one line
    const std::string_view last = answer.substr(lastStart);
    Check(last == "OK" || last.starts_with("OK ") || last.starts_with("ERROR "));
    Check(!last.starts_with("ERROR internal fault"));
    std::string_view data = answer.substr(0, lastStart);
    while (!data.empty()) {
        Check(data.starts_with("- "));
        data.remove_prefix(data.find('\n') + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static FuzzSandbox sandbox;
    keldro::UseBank(keldro::sim::DefaultBank());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // What the socket passes on: one line, without its line feed, of at
    // most the longest request it reads.
    std::string_view request(reinterpret_cast<const char *>(data), size);
    request = request.substr(0, request.find('\n'));
    if (request.size() >= keldro::sim::control::kMaxRequestBytes)
        return -1; // refused by the socket before any handling
    const keldro::sim::control::Answer answer = keldro::sim::control::Execute(request);
    CheckForm(answer.text);
    if (answer.rate)
        Check(answer.text.starts_with("OK "));
    keldro::UseBank(keldro::sim::DefaultBank());
    return 0;
}
