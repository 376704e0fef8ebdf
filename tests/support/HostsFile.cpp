/*
 * Points name lookups at the given lines, written as a temporary hosts file, until destruction
 * resets them.
 */
#include "support/HostsFile.h"

#include "sockets/Winsock.h"
#include "support/Files.h"

HostsFile::HostsFile(const QByteArray &lines)
{
    const QString path = m_dir.filePath(QStringLiteral("hosts"));
    WriteFile(path, lines);
    winsock_seam::SetHostsFile(path.toStdString());
}

HostsFile::~HostsFile() { winsock_seam::ResetHostsFile(); }
