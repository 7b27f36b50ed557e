#include "PciDevice.h"

#include "keldro/Report.h"
#include "keldro/SysfsText.h"
#include "keldro/SystemRoot.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace keldro::pci {
namespace {

constexpr uint64_t kResourceIo = 0x100;  // IORESOURCE_IO
constexpr uint64_t kResourceMem = 0x200; // IORESOURCE_MEM
constexpr off_t kCommandRegister = 4;
constexpr std::string_view kServedDriver = "uio_pci_generic";
constexpr uint16_t kInterruptDisable = 1u << 10;

// A 16-bit ID as sysfs writes it: "0x1234".
std::optional<uint16_t> ReadHexFile(const std::string &path, std::string &error)
{
    const auto lines = ReadTextLines(path);
    if (!lines) {
        error = Explain(path, ENOENT);
        return std::nullopt;
    }
    unsigned value = 0;
    if (lines->empty() || std::sscanf(lines->front().c_str(), "%x", &value) != 1 ||
        value > 0xFFFF) {
        error = "cannot read an ID from " + path;
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

} // namespace

PciDevice::PciDevice(const PciAddress &address)
    : name_(address.Text()), folder_(SystemPath("/sys/bus/pci/devices/" + address.Text()))
{
}

std::optional<PciIdentity> PciDevice::Identity(std::string &error)
{
    const std::lock_guard lock(mutex_);
    if (identity_) {
        return identity_;
    }
    PciIdentity identity;
    const auto vendor = ReadHexFile(folder_ + "/vendor", error);
    const auto device = vendor ? ReadHexFile(folder_ + "/device", error) : std::nullopt;
    if (!device) {
        return std::nullopt;
    }
    identity.vendor = *vendor;
    identity.device = *device;
    // "resource": one line per BAR, start, end and flags in hex.
    const auto lines = ReadTextLines(folder_ + "/resource");
    if (!lines || lines->size() < identity.bars.size()) {
        error = "cannot read the BARs from " + folder_ + "/resource";
        return std::nullopt;
    }
    for (std::size_t index = 0; index < identity.bars.size(); ++index) {
        BarInfo &bar = identity.bars[index];
        const std::string &line = (*lines)[index];
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t flags = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNx64, &start, &end, &flags) !=
            3) {
            error = "cannot read the BARs from " + folder_ + "/resource";
            return std::nullopt;
        }
        if (end > start && (flags & (kResourceIo | kResourceMem)) != 0) {
            bar = {start, end - start + 1, (flags & kResourceIo) != 0};
        }
    }
    identity_ = identity;
    return identity_;
}

std::optional<int> PciDevice::BarOf(const Region &region, std::string &error)
{
    if (region.kind == Region::Kind::None) {
        return std::nullopt;
    }
    const auto identity = Identity(error);
    if (!identity) {
        return std::nullopt;
    }
    for (int bar = 0; bar < 6; ++bar) {
        const BarInfo &info = identity->bars[static_cast<std::size_t>(bar)];
        const bool wanted = region.kind == Region::Kind::Bar ? bar == region.bar : info.io;
        if (wanted && info.size > 0) {
            return bar;
        }
    }
    error = region.kind == Region::Kind::Bar ? "the device has no BAR " + std::to_string(region.bar)
                                             : std::string("the device has no I/O BAR");
    return std::nullopt;
}

bool PciDevice::Bound(std::string &error) const
{
    char target[PATH_MAX];
    const ssize_t length = readlink((folder_ + "/driver").c_str(), target, sizeof target - 1);
    std::string driver;
    if (length > 0) {
        driver.assign(target, static_cast<std::size_t>(length));
        driver.erase(0, driver.rfind('/') + 1);
    }
    if (driver == kServedDriver) {
        return true;
    }
    const std::string address = name_;
    error = (driver.empty() ? std::string("the device is bound to no driver")
                            : "the device is bound to " + driver) +
            ", not uio_pci_generic, and the library touches no device that another driver "
            "owns. To give it to Corvane: echo " +
            address + " > /sys/bus/pci/devices/" + address +
            "/driver/unbind; echo uio_pci_generic > /sys/bus/pci/devices/" + address +
            "/driver_override; echo " + address +
            " > /sys/bus/pci/drivers_probe (docs/real-cards.md)";
    return false;
}

std::shared_ptr<const PciRegion> PciDevice::Open(int bar, std::string &error)
{
    const auto identity = Identity(error);
    if (!identity || bar < 0 || bar > 5) {
        return nullptr;
    }
    const std::lock_guard lock(mutex_);
    auto &region = regions_[static_cast<std::size_t>(bar)];
    if (region == nullptr && Bound(error)) {
        const BarInfo &info = identity->bars[static_cast<std::size_t>(bar)];
        region =
            PciRegion::Open(folder_ + "/resource" + std::to_string(bar), info.io, info.size, error);
    }
    return region;
}

void PciDevice::Release()
{
    {
        const std::lock_guard lock(mutex_);
        regions_ = {};
    }
    const std::lock_guard lock(configMutex_);
    config_.reset();
}

bool PciDevice::UnmaskIntx(std::string &error)
{
    // Once an interrupt: the file stays open.
    const std::lock_guard lock(configMutex_);
    if (!config_.valid()) {
        if (!Bound(error)) {
            return false;
        }
        const std::string path = ConfigPath();
        config_.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!config_.valid()) {
            error = "cannot unmask the interrupt: " + Explain(path, errno);
            return false;
        }
    }
    const int fd = config_.get();
    uint16_t command = 0;
    bool done = pread(fd, &command, sizeof command, kCommandRegister) == sizeof command;
    if (done && (command & kInterruptDisable) != 0) {
        command = static_cast<uint16_t>(command & ~kInterruptDisable);
        done = pwrite(fd, &command, sizeof command, kCommandRegister) == sizeof command;
    }
    if (!done) {
        const int failure = errno != 0 ? errno : EIO;
        error = "cannot unmask the interrupt: " + Explain(ConfigPath(), failure);
    }
    return done;
}

std::optional<std::string> PciDevice::UioNode(std::string &error, std::string *eventFile)
{
    if (!Bound(error)) {
        return std::nullopt;
    }
    const std::string folder = folder_ + "/uio";
    DIR *listing = opendir(folder.c_str());
    if (listing == nullptr) {
        error = "the device is not bound to uio_pci_generic (no " + folder +
                "); bind it as docs/real-cards.md shows";
        return std::nullopt;
    }
    std::optional<std::string> node;
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.starts_with("uio") && name.size() > 3 &&
            name.find_first_not_of("0123456789", 3) == std::string::npos) {
            node = name;
            break;
        }
    }
    closedir(listing);
    if (!node) {
        error = "the device is not bound to uio_pci_generic (" + folder + " is empty)";
        return std::nullopt;
    }
    if (eventFile != nullptr) {
        *eventFile = folder + "/" + *node + "/event";
    }
    return SystemPath("/dev/" + *node);
}

} // namespace keldro::pci
