// Inspect.h for kernel watchdog cards.
#include "KernelWatchdogSetup.h"
#include "keldro/Inspect.h"

namespace keldro {

// Copies the watchdog settings out of a card's device setup; a card with no setup, or one of
// another type, gives nothing.
std::optional<BankWatchdogCard> DescribeWatchdogCard(const CardSetup &card)
{
    const auto *setup =
        dynamic_cast<const kernelwatchdog::KernelWatchdogSetup *>(card.device.get());
    if (setup == nullptr) {
        return std::nullopt;
    }
    return BankWatchdogCard{setup->device, setup->sysfsName, setup->acceptRestart,
                            setup->acceptNowayout};
}

} // namespace keldro
