// A device bound to vfio-pci: its descriptor from the VFIO group, BARs and
// config space as regions of it (memory BARs mapped where VFIO allows),
// interrupts as one eventfd per vector, and the kernel's request to give the
// device back watched on a thread (VfioRequests.h).
#pragma once

#include "DevicePath.h"
#include "VfioGroup.h"
#include "keldro/Descriptor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace keldro::pci {

class VfioPath : public DevicePath
{
public:
    // name: the PCI address, as VFIO names the device; folder: its sysfs
    // folder, its binding checked. Settles the interrupts from the vectors
    // VFIO reports. asked runs, on another thread, when the kernel asks for
    // the device back: its owner must then let go of the path, the regions
    // and the interrupt source. Nothing, with error set, when the device
    // cannot be opened or served as the bank file asks.
    static std::unique_ptr<VfioPath> Open(const std::string &name, const std::string &folder,
                                          InterruptMode wanted, std::function<void()> asked,
                                          std::string &error);
    ~VfioPath() override;

    Driver driver() const override { return Driver::Vfio; }
    InterruptMode interrupts() const override { return interrupts_; }
    std::unique_ptr<PciRegion> OpenBar(int bar, const BarInfo &info, std::string &error) override;
    // MSI and MSI-X are memory writes by the card: enabling them turns Bus
    // Master on in the command register.
    std::unique_ptr<InterruptSource> OpenInterrupts(std::string &error) override;
    // VFIO masks INTx at each interrupt; MSI needs nothing.
    bool Unmask(std::string &error) override;

private:
    VfioPath(std::string name, std::shared_ptr<VfioGroup> group,
             std::shared_ptr<const Descriptor> device)
        : name_(std::move(name)), group_(std::move(group)), device_(std::move(device))
    {
    }

    std::string name_;
    std::shared_ptr<VfioGroup> group_;
    std::shared_ptr<const Descriptor> device_; // regions and sources share it
    std::mutex configMutex_;
    std::unique_ptr<PciRegion> config_;
    InterruptMode interrupts_ = InterruptMode::None;
    uint32_t vectors_ = 0;
    Descriptor request_; // signalled when the kernel asks for the device back
    uint64_t requestToken_ = 0;
};

} // namespace keldro::pci
