// The kernel's side of a FakeSystem's PCI driver files, for as long as it
// lives: a write to a driver's bind or unbind, to drivers_probe or to a
// device's driver_override does what the kernel's does before write()
// returns, and fails as the kernel's does. Those are plain files, which
// would take any text and bind nothing; this test program defines write
// itself, and the executable's own definition comes first in symbol lookup,
// so it takes the tool's writes. Every other descriptor goes to the C
// library unchanged. One at a time.
#pragma once

#include "support/FakeSystem.h"

#include <QString>
#include <QStringList>

namespace keldrotest {

class StandInKernel
{
public:
    explicit StandInKernel(const FakeSystem &system);
    ~StandInKernel();
    StandInKernel(const StandInKernel &) = delete;
    StandInKernel &operator=(const StandInKernel &) = delete;

    // The driver whose ID table matches the device: the one drivers_probe
    // binds without an override, and whose bind takes it without one.
    void Native(const QString &address, const QString &driver);
    // The driver's probe refuses the device with this errno: its bind write
    // fails with it, and drivers_probe leaves the device on no driver.
    void Refuse(const QString &driver, const QString &address, int error);

    // Raises the signal once the kernel has taken a write to the file
    // (relative to the system root).
    void RaiseAt(const QString &file, int signal);

    // The writes the kernel took, in order, as "FILE < TEXT" with FILE
    // relative to the system root; and how many, which a signal handler
    // may ask.
    QStringList Writes() const;
    static int WriteCount();
};

} // namespace keldrotest
