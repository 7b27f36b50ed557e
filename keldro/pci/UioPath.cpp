#include "UioPath.h"

#include "PciDevice.h"
#include "UioWatch.h"
#include "keldro/Report.h"
#include "keldro/SystemRoot.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldro::pci {
namespace {

// The device's /dev/uioN: the count of its interrupts, read as 32 bits.
class UioNode : public InterruptSource
{
public:
    // watch: the path's UioWatch token for the same device's node; 0: none.
    UioNode(Descriptor node, uint64_t watch)
        : node_(std::move(node)), descriptors_{node_.get()}, watch_(watch)
    {
    }
    ~UioNode() override { Waiting(false); }
    UioNode(const UioNode &) = delete;
    UioNode &operator=(const UioNode &) = delete;

    const std::vector<int> &Descriptors() const override { return descriptors_; }

    std::optional<uint64_t> Take(std::span<const pollfd> polled, std::string &error) override
    {
        if ((polled[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            error = "the interrupt node failed; the device is gone or unbound";
            return std::nullopt;
        }
        uint32_t count = 0;
        if ((polled[0].revents & POLLIN) == 0 ||
            ::read(node_.get(), &count, sizeof count) != sizeof count) {
            return 0;
        }
        // The first count read has no earlier one to compare with; the
        // kernel masks INTx at each interrupt, so it stands for one.
        const uint32_t fresh = counted_ ? count - lastCount_ : 1;
        lastCount_ = count;
        counted_ = true;
        return fresh;
    }

    // The wait's own poll sees an unbind: the watching thread need not be
    // woken by every interrupt meanwhile (UioWatch.h). A token whose path
    // has gone is ignored.
    void Waiting(bool pending) override
    {
        if (watch_ == 0 || pending == paused_) {
            return;
        }
        paused_ = pending;
        if (pending) {
            PauseNodeWatch(watch_);
        } else {
            ResumeNodeWatch(watch_);
        }
    }

private:
    Descriptor node_;
    std::vector<int> descriptors_;
    uint64_t watch_;
    bool paused_ = false;
    uint32_t lastCount_ = 0;
    bool counted_ = false; // lastCount_ holds a count read from the node
};

// The name of the device's UIO node ("uio0"), from its sysfs folder.
std::optional<std::string> UioName(const std::string &folder, std::string &error)
{
    const std::string listed = folder + "/uio";
    DIR *listing = opendir(listed.c_str());
    if (listing == nullptr) {
        error = "the device is not bound to uio_pci_generic (no " + listed +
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
        error = "the device is not bound to uio_pci_generic (" + listed + " is empty)";
    }
    return node;
}

// The device's UIO node, for reading only: a reader of the stand-in FIFO
// sees it hang up once the tree's writer goes, as the device is unbound.
Descriptor OpenNode(const std::string &folder, std::string &error)
{
    const auto name = UioName(folder, error);
    if (!name) {
        return Descriptor();
    }
    const std::string path = SystemPath("/dev/" + *name);
    Descriptor node(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    if (!node.valid() || fstat(node.get(), &status) != 0) {
        error = Explain(path, errno);
        return Descriptor();
    }
    // A plain file polls readable for ever: the wait would spin. FIFOs stand
    // in for the device in tests.
    if (!S_ISCHR(status.st_mode) && !(S_ISFIFO(status.st_mode) && StandInSystemRoot())) {
        error = path + " is not a character device, as a UIO node is";
        return Descriptor();
    }
    return node;
}

} // namespace

std::unique_ptr<UioPath> UioPath::Open(const std::string &name, const std::string &folder,
                                       InterruptMode wanted, std::function<void()> gone,
                                       std::string &error)
{
    auto config = PciRegion::OpenFile(folder + "/config", true, 4096, error);
    uint32_t pin = 0;
    if (config == nullptr || !config->Fits(kInterruptPin, 1) ||
        !config->Read(kInterruptPin, 1, pin, error)) {
        if (error.empty()) {
            error = folder + "/config is too short for a PCI config space";
        }
        return nullptr;
    }
    InterruptMode interrupts = wanted;
    switch (wanted) {
    case InterruptMode::Msi:
    case InterruptMode::Msix:
        error = std::string("interrupts = \"") + InterruptModeName(wanted) +
                "\", but uio_pci_generic serves INTx only: bind the card to vfio-pci for MSI "
                "and MSI-X (docs/real-cards.md), or give it interrupts = \"intx\"";
        return nullptr;
    case InterruptMode::Intx:
        if (pin == 0) {
            error = "interrupts = \"intx\", but the card has no INTx interrupt (its interrupt "
                    "pin is 0): give it interrupts = \"none\"";
            return nullptr;
        }
        break;
    case InterruptMode::Auto:
        interrupts = pin != 0 ? InterruptMode::Intx : InterruptMode::None;
        if (pin == 0) {
            Note("DeviceNote", name + ": the card has no interrupt (its interrupt pin is 0): "
                                      "a wait blocks until AbortRequest");
        }
        break;
    case InterruptMode::None:
        break;
    }
    // uio_pci_generic registers no interrupt for a device without one (pin
    // 0, or none routed), and such a node fails poll from the start. Where
    // it fails already, or cannot be opened, the binding is read at each
    // access instead.
    uint64_t watch = 0;
    if (pin != 0) {
        std::string unopened;
        Descriptor node = OpenNode(folder, unopened);
        pollfd polled{node.get(), 0, 0};
        if (node.valid() && poll(&polled, 1, 0) == 0) {
            watch = WatchNode(std::move(node), std::move(gone));
        }
    }
    if (watch == 0) {
        Note("DeviceNote", name + ": its UIO node cannot tell of an unbind (the card has no "
                                  "interrupt, or the node cannot be opened): the binding is "
                                  "read before each access");
    }
    return std::unique_ptr<UioPath>(new UioPath(folder, std::move(config), interrupts, watch));
}

UioPath::~UioPath()
{
    if (watch_ != 0) {
        StopWatchingNode(watch_);
    }
}

std::unique_ptr<PciRegion> UioPath::OpenBar(int bar, const BarInfo &info, std::string &error)
{
    return PciRegion::OpenFile(folder_ + "/resource" + std::to_string(bar), info.io, info.size,
                               error);
}

std::unique_ptr<InterruptSource> UioPath::OpenInterrupts(std::string &error)
{
    if (interrupts_ == InterruptMode::None) {
        return std::make_unique<NoInterruptSource>();
    }
    Descriptor node = OpenNode(folder_, error);
    return node.valid() ? std::make_unique<UioNode>(std::move(node), watch_) : nullptr;
}

bool UioPath::Unmask(std::string &error)
{
    const std::lock_guard lock(configMutex_);
    bool done = true;
    if (!command_) {
        uint32_t command = 0;
        done = config_->Read(kCommandRegister, 2, command, error);
        if (done && (command & kInterruptDisable) == 0) {
            // Not masked: nothing to write yet.
            command_ = static_cast<uint16_t>(command);
            return true;
        }
        if (done) {
            command_ = static_cast<uint16_t>(command & ~kInterruptDisable);
        }
    }
    // Once read, the register is written back from the copy: of its bits only
    // Interrupt Disable changes while the device stays bound here (the kernel
    // sets it at each interrupt), and a rebind opens a new path, which reads
    // it again. An interrupt is only counted once it was masked, so the write
    // is due after each one.
    if (done) {
        done = config_->Write(kCommandRegister, 2, *command_, error);
    }
    if (!done) {
        command_.reset(); // read again next time
        error = "cannot unmask the interrupt: " + error;
    }
    return done;
}

} // namespace keldro::pci
