/*
 * Opens a PCI device on demand and hands out its registers and interrupts, after checking in sysfs
 * which driver it is bound to. The identity is read once and kept, while the path and its regions
 * are dropped when the driver wants the device back or is gone, and opened anew at the next use.
 * Locks are taken in one order, accessMutex_ before mutex_: the first spans a whole access, the
 * second guards the members. Each opening has its own generation number, which its callback brings
 * back, so that a late callback cannot close a newer path.
 */
#include "PciDevice.h"

#include "UioPath.h"
#include "VfioDevice.h"
#include "keldro/Report.h"
#include "keldro/SysfsText.h"
#include "keldro/SystemRoot.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace keldro::pci {
namespace {

constexpr uint64_t kResourceIo = 0x100;  // IORESOURCE_IO
constexpr uint64_t kResourceMem = 0x200; // IORESOURCE_MEM

// A 16-bit ID as sysfs writes it: "0x1234".
std::optional<uint16_t> ReadHexFile(const std::string &path, std::string &error)
{
    const auto lines = ReadTextLines(path);
    if (!lines) {
        error = Explain(path, ENOENT);
        return std::nullopt;
    }
    unsigned value = 0;
    // The %x conversion takes the 0x prefix too. Larger values are refused here because the cast
    // below would cut them: 0x10000 would become 0.
    if (lines->empty() || std::sscanf(lines->front().c_str(), "%x", &value) != 1 ||
        value > 0xFFFF) {
        error = "cannot read an ID from " + path;
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

} // namespace

// Touches no device: the folder is only a path until Identity or Binding reads from it.
PciDevice::PciDevice(const PciAddress &address, InterruptMode interrupts, bool acknowledged)
    : name_(address.Text()), folder_(SystemPath("/sys/bus/pci/devices/" + address.Text())),
      wanted_(interrupts), acknowledged_(acknowledged)
{
}

std::optional<PciIdentity> PciDevice::Identity(std::string &error)
{
    // Each register access asks, so once known it is read without the lock.
    if (identityKnown_.load(std::memory_order_acquire)) {
        return identity_;
    }
    // Another thread may have filled identity_ while this one waited for the lock, hence the
    // second look. A failed read stores nothing, so the next call tries again.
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
        // The end address is inclusive: 0xC000 to 0xC03F gives 0x40 bytes. An unused BAR reads as
        // zeros and keeps its default entry.
        if (end > start && (flags & (kResourceIo | kResourceMem)) != 0) {
            bar = {start, end - start + 1, (flags & kResourceIo) != 0};
        }
    }
    identity_ = identity;
    // Must come after identity_ is written: the release pairs with the acquire load above, so a
    // thread that sees the flag sees the whole identity. identity_ must not change after this,
    // since it is then read without the lock.
    identityKnown_.store(true, std::memory_order_release);
    return identity_;
}

std::optional<int> PciDevice::BarOf(const Region &region, std::string &error)
{
    // Leaves error empty, by which Reach tells an access to no region, which it only notes, from a
    // device that failed, which it reports as a fault.
    if (region.kind == Region::Kind::None) {
        return std::nullopt;
    }
    const auto identity = Identity(error);
    if (!identity) {
        return std::nullopt;
    }
    for (int bar = 0; bar < 6; ++bar) {
        const BarInfo &info = identity->bars[static_cast<std::size_t>(bar)];
        // A numbered region matches that BAR alone; otherwise the lowest I/O BAR wins. With memory
        // in BAR 0 and ports in BARs 1 and 2, the answer is 1.
        const bool wanted = region.kind == Region::Kind::Bar ? bar == region.bar : info.io;
        if (wanted && info.size > 0) {
            return bar;
        }
    }
    // PciCard::Base compares error with the exact I/O BAR text to add its hint about 'base', so
    // the two wordings must change together.
    error = region.kind == Region::Kind::Bar ? "the device has no BAR " + std::to_string(region.bar)
                                             : std::string("the device has no I/O BAR");
    return std::nullopt;
}

std::optional<DevicePath::Driver> PciDevice::Binding(std::string &error) const
{
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the length bounds the text. Only the part after the
    // last slash is kept: ".../drivers/vfio-pci" becomes "vfio-pci". A failed read leaves the name
    // empty, which counts as bound to no driver.
    const ssize_t length = readlink((folder_ + "/driver").c_str(), target, sizeof target - 1);
    std::string driver;
    if (length > 0) {
        driver.assign(target, static_cast<std::size_t>(length));
        driver.erase(0, driver.rfind('/') + 1);
    }
    if (driver == "vfio-pci") {
        return DevicePath::Driver::Vfio;
    }
    if (driver == "uio_pci_generic") {
        return DevicePath::Driver::Uio;
    }
    const std::string device = "/sys/bus/pci/devices/" + name_;
    error =
        (driver.empty() ? std::string("the device is bound to no driver")
                        : "the device is bound to " + driver) +
        ", not uio_pci_generic or vfio-pci, and the library touches no device that another "
        "driver owns. To give it to Corvane through VFIO (recommended; it needs the IOMMU "
        "on): " +
        (driver.empty() ? std::string() : "echo " + name_ + " > " + device + "/driver/unbind; ") +
        "echo vfio-pci > " + device + "/driver_override; echo " + name_ +
        " > /sys/bus/pci/drivers_probe; or the same with uio_pci_generic in place of "
        "vfio-pci (docs/real-cards.md)";
    return std::nullopt;
}

// The caller holds mutex_. The binding is read again at each call, even when a path is already
// open.
std::shared_ptr<DevicePath> PciDevice::PathLocked(std::string &error)
{
    const auto driver = Binding(error);
    if (!driver) {
        return nullptr;
    }
    if (path_ != nullptr && path_->driver() == *driver) {
        return path_;
    }
    // Rebound from one served driver to the other since it was opened.
    path_.reset();
    // The regions came from the old path and must go with it. The new number is taken before
    // opening, because the callback below captures it.
    regions_ = {};
    const uint64_t generation = ++generation_;
    if (*driver == DevicePath::Driver::Uio) {
        path_ = UioPath::Open(
            name_, folder_, wanted_,
            [device = weak_from_this(), generation] {
                if (const auto held = device.lock()) {
                    held->Gone(generation);
                }
            },
            error);
    } else {
        path_ = VfioPath::Open(
            name_, folder_, wanted_,
            [device = weak_from_this(), generation] {
                if (const auto held = device.lock()) {
                    held->Taken(generation);
                }
            },
            error);
    }
    // "auto" chose INTx: the warning the bank file gives for "intx" at load.
    if (path_ != nullptr && wanted_ == InterruptMode::Auto &&
        path_->interrupts() == InterruptMode::Intx && !acknowledged_ && !warnedOfIntx_) {
        // Kept for the life of the device object, so that reopening the path does not repeat the
        // warning.
        warnedOfIntx_ = true;
        std::fprintf(stderr,
                     "libKELDRO: warning: the PCI card %s takes INTx interrupts (interrupts = "
                     "\"auto\") without 'acknowledge' steps; a card that holds its interrupt "
                     "until it is acknowledged fires again at once (docs/real-cards.md)\n",
                     name_.c_str());
    }
    if (path_ != nullptr) {
        // From the card's first use on, an interrupt it signals reaches the
        // next wait, under either driver.
        path_->Arm();
    }
    return path_;
}

// Run before each use of the path, under mutex_. The generation is left alone: a late callback
// finds path_ null in LetGo, and the next opening takes a new number.
void PciDevice::RecheckLocked()
{
    if (path_ == nullptr || path_->SeesUnbind()) {
        return;
    }
    std::string error;
    const auto driver = Binding(error);
    if (driver && *driver == path_->driver()) {
        return;
    }
    path_.reset();
    regions_ = {};
    ReportFault(name_, "the device left uio_pci_generic: the library let go of it before the "
                       "access, and opens it again if it is bound to uio_pci_generic or vfio-pci");
}

PciDevice::Held PciDevice::Open(int bar, std::string &error)
{
    // Asked before locking, because Identity may take mutex_ itself.
    const auto identity = Identity(error);
    if (!identity || bar < 0 || bar > 5) {
        return {};
    }
    std::unique_lock access(accessMutex_);
    const std::lock_guard lock(mutex_);
    RecheckLocked();
    // A region stays cached until the path is dropped; a failed opening leaves the slot null, so
    // the next access tries again.
    auto &region = regions_[static_cast<std::size_t>(bar)];
    if (region == nullptr) {
        if (const auto path = PathLocked(error)) {
            region = path->OpenBar(bar, identity->bars[static_cast<std::size_t>(bar)], error);
        }
    }
    if (region == nullptr) {
        return {};
    }
    // accessMutex_ travels out in the Held, while mutex_ is released here. LetGo therefore waits
    // until the caller has finished its access, and a Held kept too long holds up every other
    // access and release.
    return Held(std::move(access), region);
}

std::unique_ptr<InterruptSource> PciDevice::OpenInterrupts(std::string &error)
{
    // Enabling interrupts writes config space (INTx unmasked, Bus Master on
    // for MSI): held like any other access.
    const std::lock_guard access(accessMutex_);
    std::shared_ptr<DevicePath> path;
    {
        // mutex_ covers only the lookup; accessMutex_ stays held while the interrupts are enabled,
        // so LetGo cannot come in between.
        const std::lock_guard lock(mutex_);
        RecheckLocked();
        path = PathLocked(error);
    }
    return path != nullptr ? path->TakeInterrupts(error) : nullptr;
}

bool PciDevice::Unmask(std::string &error)
{
    // A config access like any other: held, so that a release waits for it.
    const std::lock_guard access(accessMutex_);
    std::shared_ptr<DevicePath> path;
    {
        const std::lock_guard lock(mutex_);
        RecheckLocked();
        // Takes the path as it is and opens none: a null one counts as success.
        path = path_;
    }
    // Closed meanwhile: opening it again unmasks.
    return path == nullptr || path->Unmask(error);
}

// Takes no accessMutex_ and opens nothing, so the answer is empty while no path is open;
// Acknowledge then assumes INTx.
std::optional<InterruptMode> PciDevice::Interrupts() const
{
    const std::lock_guard lock(mutex_);
    return path_ != nullptr ? std::optional(path_->interrupts()) : std::nullopt;
}

// Without a generation, whatever path is open goes. The OnTaken callback is not called: the
// interrupt service comes here when its wait is already lost.
void PciDevice::Release()
{
    LetGo(std::nullopt);
}

std::optional<std::function<void()>> PciDevice::LetGo(std::optional<uint64_t> generation)
{
    // Destroyed once the locks are released: a path may stop a watching
    // thread's watch, and nothing can reach them any more.
    std::shared_ptr<DevicePath> path;
    // These two locals must stay declared ahead of the guards: locals are destroyed in reverse
    // order, so the locks are released first.
    std::array<std::shared_ptr<const PciRegion>, 6> regions;
    const std::lock_guard access(accessMutex_);
    const std::lock_guard lock(mutex_);
    // If generation 3 was closed and the device reopened as 4, a late callback bringing 3 changes
    // nothing. The empty result means stale, whereas an empty function inside the result means
    // that nobody registered a callback.
    if (generation && (path_ == nullptr || *generation != generation_)) {
        return std::nullopt;
    }
    path = std::move(path_);
    regions = std::exchange(regions_, {});
    return taken_;
}

// The function is kept as long as the device, so it must not own anything that owns the device;
// PciCard passes a weak pointer to its waits for this reason.
void PciDevice::OnTaken(std::function<void()> taken)
{
    const std::lock_guard lock(mutex_);
    taken_ = std::move(taken);
}

void PciDevice::Taken(uint64_t generation)
{
    // LetGo has released both locks by the time it returns, so the report and the callback run
    // without them.
    const auto taken = LetGo(generation);
    if (!taken) {
        return;
    }
    ReportFault(name_, "vfio-pci asks for the device back, as before an unbind: the library lets "
                       "go of it, and opens it again at the next use if it is still bound");
    if (*taken) {
        (*taken)();
    }
    // The device's descriptor closes once the last region and interrupt
    // source using it are gone.
}

void PciDevice::Gone(uint64_t generation)
{
    // Says nothing when the path is already closed or replaced, for instance by RecheckLocked, so
    // one unbind is not reported twice.
    const auto taken = LetGo(generation);
    if (!taken) {
        return;
    }
    ReportFault(name_, "the device left uio_pci_generic: the library let go of it, and opens it "
                       "again at the next use if it is bound to uio_pci_generic or vfio-pci");
    // The interrupt node is closed too, so that the next wait opens the
    // device's new node, should it come back.
    if (*taken) {
        (*taken)();
    }
}

} // namespace keldro::pci
