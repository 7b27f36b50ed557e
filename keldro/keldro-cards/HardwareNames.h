// Names of PCI vendors, devices and classes from the system's hardware
// database (libudev's hwdb), as the system's own tools name them.
#pragma once

#include <cstdint>
#include <string>

struct udev;
struct udev_hwdb;

namespace keldrocards {

struct PciNames
{
    std::string vendor; // empty where the database has none
    std::string device;
    std::string className; // the subclass's name where known, else the class's
};

class HardwareNames
{
public:
    // Without a database (a machine without udev's), every name is empty.
    HardwareNames();
    ~HardwareNames();
    HardwareNames(const HardwareNames &) = delete;
    HardwareNames &operator=(const HardwareNames &) = delete;

    PciNames Pci(uint16_t vendor, uint16_t device, uint16_t subsystemVendor,
                 uint16_t subsystemDevice, uint32_t classCode) const;

private:
    udev *udev_ = nullptr;
    udev_hwdb *hwdb_ = nullptr;
};

// "Vendor Device", "Vendor", or empty.
std::string FullName(const PciNames &names);

} // namespace keldrocards
