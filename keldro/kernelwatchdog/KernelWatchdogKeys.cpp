/*
 * Turns the watchdog keys of one card table into a KernelWatchdogSetup. Read is called key by key
 * and gathers values in members, answering false for a key it does not know; Finish then combines
 * them, so the accept keys may come before or after 'watchdog'.
 */
#include "KernelWatchdogKeys.h"

#include "KernelWatchdogCard.h"

#include <algorithm>

namespace keldro::kernelwatchdog {
namespace {

// What a watchdog card answers for its identifier unless the file says.
constexpr uint32_t kWatchdogDeviceId = 0x3F80;

// "/dev/watchdog" or "/dev/watchdogN", N of 1 to 3 digits; its sysfs name.
std::optional<std::string> WatchdogName(std::string_view path)
{
    constexpr std::string_view kPrefix = "/dev/watchdog";
    if (!path.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view number = path.substr(kPrefix.size());
    if (number.empty()) {
        // The bare path has no number of its own and takes the sysfs entry of number 0.
        return "watchdog0";
    }
    // A leading zero is refused unless it is the only digit: "0" and "10" pass, "01" and "1000" do
    // not.
    if (number.size() > 3 ||
        !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }) ||
        (number.size() > 1 && number[0] == '0')) {
        return std::nullopt;
    }
    return "watchdog" + std::string(number);
}

} // namespace

bool KernelWatchdogKeys::Read(std::string_view key, const toml::node &node)
{
    const auto line = node.source().begin.line;
    if (key == "watchdog") {
        const std::string &text = Text(node, key, "\"/dev/watchdog\" or \"/dev/watchdogN\"");
        const auto name = WatchdogName(text);
        if (!name) {
            Fail(node, "'watchdog' must be \"/dev/watchdog\" or \"/dev/watchdogN\"");
        }
        watchdog_.emplace();
        watchdog_->device = text;
        watchdog_->sysfsName = *name;
        kindLine_ = line;
        return true;
    }
    if (key == "accept_restart") {
        acceptRestart_ = Boolean(node, key);
    } else if (key == "accept_nowayout") {
        acceptNowayout_ = Boolean(node, key);
    } else {
        return false;
    }
    // Only the two accept keys get here; 'watchdog' has its line kept in kindLine_ instead.
    others_.emplace_back(key, line);
    return true;
}

std::shared_ptr<DeviceSetup>
KernelWatchdogKeys::Finish(const toml::table &table, const CommonKeys &given, CardSetup &card) const
{
    if (!given.base) {
        FailAt(table.source().begin.line, "a watchdog [[card]] has no 'base'");
    }
    // Read must have taken 'watchdog' before this, as the optional is dereferenced unchecked. The
    // setup is a copy, so the collected keys stay unchanged.
    auto setup = std::make_shared<KernelWatchdogSetup>(*watchdog_);
    setup->acceptRestart = acceptRestart_;
    setup->identity = "watchdog " + setup->sysfsName;
    setup->acceptNowayout = acceptNowayout_;
    setup->ioSize = KernelWatchdogCard::kIoSize;
    if (!given.device) {
        card.deviceId = kWatchdogDeviceId;
    }
    return setup;
}

} // namespace keldro::kernelwatchdog
