/*
 * Lays out the plain files, folders and links of a fake machine beneath a FakeSystem's root.
 * PciMachine builds on the generic helpers: its constructor writes the machine-wide files, and
 * Add() then puts in one card at a time along with its driver's files.
 */
#include "StandInMachine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace keldrotest {

void StandInMachine::Write(const QString &relative, const QByteArray &text) const
{
    const QString path = system_.Path(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // On failure QVERIFY records it and returns from this function only; the calling test carries
    // on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

void StandInMachine::Append(const QString &relative, const QByteArray &text) const
{
    // Unlike Write(), makes no folders, so the file's folder has to exist already.
    QFile file(system_.Path(relative));
    QVERIFY(file.open(QIODevice::Append));
    file.write(text);
}

QString StandInMachine::Read(const QString &relative) const
{
    QFile file(system_.Path(relative));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void StandInMachine::Link(const QString &relative, const QString &target) const
{
    LinkText(relative, system_.Path(target));
}

void StandInMachine::LinkText(const QString &relative, const QString &text) const
{
    QDir().mkpath(QFileInfo(system_.Path(relative)).path());
    // link() does not overwrite, so a name that already exists fails the check.
    QVERIFY(QFile::link(text, system_.Path(relative)));
}

PciMachine::PciMachine()
{
    Write("proc/self/mountinfo", "1 0 0:20 / / rw - tmpfs none rw\n");
    Write("proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
    Write("proc/net/route", "Iface\tDestination\tGateway\n");
    Write("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 quiet\n");
    Write("sys/bus/pci/drivers_probe", "");
    Driver("vfio-pci");
}

void PciMachine::Driver(const QString &name) const
{
    Write("sys/bus/pci/drivers/" + name + "/unbind", "");
    Write("sys/bus/pci/drivers/" + name + "/bind", "");
}

void PciMachine::Add(const QString &address, const QString &driver, int group,
                     const QByteArray &classCode)
{
    system_.AddPci(address, 0x1234, 0x11E8, {{0xFE000000, 0x1000, false}});
    Write(Device(address) + "class", classCode + "\n");
    // The text StandInKernel reads as no override set.
    Write(Device(address) + "driver_override", "(null)\n");
    // A card without a driver still gets one registered, but is not bound to it: Bind() below is
    // passed the empty name.
    Driver(driver.isEmpty() ? QStringLiteral("uio_pci_generic") : driver);
    system_.Bind(address, driver);
    // Group 0 is a real group; only a negative number leaves the card without one.
    if (group >= 0) {
        system_.AddIommuGroup(address, group);
    }
}

} // namespace keldrotest
