/*
 * Counts descriptors whose /proc/self/fd link points inside folder.
 */
#include "support/OpenFiles.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

int FilesOpenIn(const QString &folder)
{
    int open = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target);
        // readlink does not terminate the text, so n bounds it; the added slash keeps /tmp/a from
        // matching /tmp/ab/x.
        open += n > 0 && QFile::decodeName(QByteArray(target, n)).startsWith(folder + QLatin1Char('/'));
    }
    return open;
}
