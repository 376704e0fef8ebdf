/*
 * Linux mount helpers for tests: OwnMounts moves the process into a private mount namespace and
 * records why when it cannot, and BindMount, SmallFileSystem and Unmount then act inside it.
 * Failures come back as the strerror text of errno.
 */
#include "support/Mounts.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {
// Set from a static initialiser, perhaps before this file's own statics.
QString &Refused()
{
    // A function-local static is built on first use, so callers from other static initialisers
    // find it ready.
    static QString refused = QStringLiteral("no mount namespace of its own was made");
    return refused;
}

QString SystemText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}
}  // namespace

QString OwnMounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        Refused() = QStringLiteral("no mount namespace of its own: ") + SystemText();
    // What is mounted here must not reach the system's namespace.
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Refused() = QStringLiteral("mounts cannot be made private: ") + SystemText();
    else
        Refused().clear();
    return Refused();
}

QString MountsRefused()
{
    return Refused();
}

QString BindMount(const QString &from, const QString &to, bool readOnly)
{
    const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
    if (::mount(source.constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
        return SystemText();
    // A bind mount ignores MS_RDONLY at first, so read-only needs this second remount; when it
    // fails the bind is detached rather than left writable.
    if (readOnly &&
        ::mount(nullptr, target.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        const QString why = SystemText();
        ::umount2(target.constData(), MNT_DETACH);
        return why;
    }
    return QString();
}

QString SmallFileSystem(const QString &on, long long bytes)
{
    const QByteArray options = "size=" + QByteArray::number(bytes);
    if (::mount("tmpfs", QFile::encodeName(on).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        return SystemText();
    return QString();
}

// MNT_DETACH unmounts lazily, even while in use; errors are ignored.
void Unmount(const QString &path)
{
    ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
}
