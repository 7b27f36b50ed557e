// A VFIO group (/dev/vfio/N) set in a container of its own with the type 1
// IOMMU and no DMA mappings: the library only reaches registers, so the
// IOMMU keeps the card out of the computer's memory. The devices of one
// group that this process opens share it.
#pragma once

#include "keldro/Descriptor.h"

#include <memory>
#include <string>

namespace keldro::pci {

class VfioGroup
{
public:
    // The group of the device whose sysfs folder is given (its iommu_group
    // link), opened or already open. Nothing, with error set, when the group
    // cannot be used: no IOMMU, no VFIO container, a group another process
    // holds, or one that is not viable.
    static std::shared_ptr<VfioGroup> Open(const std::string &folder, std::string &error);

    VfioGroup(const VfioGroup &) = delete;
    VfioGroup &operator=(const VfioGroup &) = delete;

    int number() const { return number_; }
    int fd() const { return group_.get(); }

private:
    VfioGroup(int number, Descriptor container, Descriptor group)
        : number_(number), container_(std::move(container)), group_(std::move(group))
    {
    }

    int number_;
    Descriptor container_; // closed after the group
    Descriptor group_;
};

} // namespace keldro::pci
