// A device bound to uio_pci_generic: BARs through its sysfs resourceN files,
// config space through its sysfs config file, INTx through /dev/uioN. The
// node also tells of an unbind where the device has an interrupt (UioWatch).
#pragma once

#include "DevicePath.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace keldro::pci {

class UioPath : public DevicePath
{
public:
    // folder: the device's sysfs folder, its binding checked. Settles the
    // interrupts: uio_pci_generic serves INTx only, and only where the card
    // has an interrupt pin. Nothing, with error set, when the card cannot be
    // served as the bank file asks. gone: runs on another thread when the
    // node fails, the device being unbound; never once the path is destroyed
    // but for a call already under way.
    static std::unique_ptr<UioPath> Open(const std::string &name, const std::string &folder,
                                         InterruptMode wanted, std::function<void()> gone,
                                         std::string &error);
    ~UioPath() override;
    UioPath(const UioPath &) = delete;
    UioPath &operator=(const UioPath &) = delete;

    Driver driver() const override { return Driver::Uio; }
    // The node of a device without an interrupt fails poll all the time, so
    // it cannot tell of an unbind: then the binding is read at each access.
    bool SeesUnbind() const override { return watch_ != 0; }
    InterruptMode interrupts() const override { return interrupts_; }
    std::unique_ptr<PciRegion> OpenBar(int bar, const BarInfo &info, std::string &error) override;
    std::unique_ptr<InterruptSource> OpenInterrupts(std::string &error) override;
    // Clears the Interrupt Disable bit of the command register, which the
    // kernel's handler sets on each interrupt: a 16-bit write at offset 4 of
    // config (a byte write at 5 was seen to cause storms). The register is
    // read at the first unmask only; later ones write the value kept, so an
    // interrupt costs no config read.
    bool Unmask(std::string &error) override;

private:
    UioPath(std::string folder, std::unique_ptr<PciRegion> config, InterruptMode interrupts,
            uint64_t watch)
        : folder_(std::move(folder)), config_(std::move(config)), interrupts_(interrupts),
          watch_(watch)
    {
    }

    std::string folder_;
    std::mutex configMutex_;
    std::unique_ptr<PciRegion> config_;
    // The command register with Interrupt Disable clear, once read; under
    // configMutex_.
    std::optional<uint16_t> command_;
    InterruptMode interrupts_;
    uint64_t watch_; // the node's UioWatch token; 0: not watched
};

} // namespace keldro::pci
