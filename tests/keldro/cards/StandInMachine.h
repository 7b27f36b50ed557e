// The files of a stand-in machine, written and read relative to its system
// root; each suite's machine adds the devices and holders it lays out.
#pragma once

#include "support/FakeSystem.h"

#include <QByteArray>
#include <QString>

namespace keldrotest {

class StandInMachine
{
public:
    FakeSystem &system() { return system_; }
    const FakeSystem &system() const { return system_; }

    // The file with exactly this text, its folders made.
    void Write(const QString &relative, const QByteArray &text) const;
    void Append(const QString &relative, const QByteArray &text) const;
    // The file's text, or empty when it cannot be read.
    QString Read(const QString &relative) const;
    // A link to target, a path in the tree; its folders made.
    void Link(const QString &relative, const QString &target) const;
    // A link whose target is this text as it stands, as the kernel shows
    // descriptors that reach no file ("anon_inode:[vfio-device]").
    void LinkText(const QString &relative, const QString &text) const;

protected:
    FakeSystem system_;
};

// A machine bind and unbind can act on: the files they read on any
// machine, with nothing mounted, swapped or routed, and vfio-pci
// registered.
class PciMachine : public StandInMachine
{
public:
    PciMachine();

    static QString Device(const QString &address) { return "sys/bus/pci/devices/" + address + "/"; }
    // A driver as the kernel lists it, with its unbind and bind files.
    void Driver(const QString &name) const;
    // A card with a memory BAR and its class, bound to driver (none when
    // empty), in group (none when negative).
    void Add(const QString &address, const QString &driver, int group,
             const QByteArray &classCode = "0xff0000");
};

} // namespace keldrotest
