/*
 * Looks up readable names for a PCI device in udev's hardware database. The constructor opens the
 * udev context and then the database, and each lookup turns the numeric IDs into a modalias and
 * picks names from the matching properties. If either step of opening fails, hwdb_ stays null and
 * lookups return empty names, so callers need no check of their own.
 */
#include "HardwareNames.h"

#include <cstdio>
#include <cstring>
#include <libudev.h>

namespace keldrocards {

HardwareNames::HardwareNames() : udev_(udev_new())
{
    if (udev_ != nullptr) {
        hwdb_ = udev_hwdb_new(udev_);
    }
}

HardwareNames::~HardwareNames()
{
    // Released in the reverse order of creation, since the database was made from the context;
    // either may be null.
    if (hwdb_ != nullptr) {
        udev_hwdb_unref(hwdb_);
    }
    if (udev_ != nullptr) {
        udev_unref(udev_);
    }
}

PciNames HardwareNames::Pci(uint16_t vendor, uint16_t device, uint16_t subsystemVendor,
                            uint16_t subsystemDevice, uint32_t classCode) const
{
    PciNames names;
    if (hwdb_ == nullptr) {
        return names;
    }
    // The device's modalias, as the kernel gives it: every entry whose
    // pattern matches it comes back, the subsystem's model overriding the
    // device's.
    char modalias[96];
    // Hex digits must be upper case and zero-padded for the patterns to match: vendor 0x1af4
    // becomes v00001AF4, and class code 0x030000 becomes bc03sc00i00.
    std::snprintf(modalias, sizeof modalias, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", vendor,
                  device, subsystemVendor, subsystemDevice, (classCode >> 16) & 0xFFu,
                  (classCode >> 8) & 0xFFu, classCode & 0xFFu);
    std::string className;
    std::string subclassName;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_hwdb_get_properties_list_entry(hwdb_, modalias, 0))
    {
        const char *key = udev_list_entry_get_name(entry);
        const char *value = udev_list_entry_get_value(entry);
        if (key == nullptr || value == nullptr) {
            continue;
        }
        if (std::strcmp(key, "ID_VENDOR_FROM_DATABASE") == 0) {
            names.vendor = value;
        } else if (std::strcmp(key, "ID_MODEL_FROM_DATABASE") == 0) {
            names.device = value;
        } else if (std::strcmp(key, "ID_PCI_CLASS_FROM_DATABASE") == 0) {
            className = value;
        } else if (std::strcmp(key, "ID_PCI_SUBCLASS_FROM_DATABASE") == 0) {
            subclassName = value;
        }
    }
    // The choice waits until the loop ends because class and subclass may arrive in either order.
    names.className = subclassName.empty() ? className : subclassName;
    return names;
}

std::string FullName(const PciNames &names)
{
    if (names.device.empty()) {
        return names.vendor;
    }
    return names.vendor.empty() ? names.device : names.vendor + " " + names.device;
}

} // namespace keldrocards
