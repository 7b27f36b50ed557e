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
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

void StandInMachine::Append(const QString &relative, const QByteArray &text) const
{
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
    QVERIFY(QFile::link(text, system_.Path(relative)));
}

} // namespace keldrotest
