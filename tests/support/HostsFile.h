#pragma once
// Name lookups answered from a hosts file of the test's own while this
// lives, so that the test decides which addresses, of which family, a name
// has; put back to the system's resolver afterwards.
#include <QByteArray>
#include <QTemporaryDir>

class HostsFile {
public:
    // Lines as in /etc/hosts: an address, then its names.
    explicit HostsFile(const QByteArray &lines);
    ~HostsFile();
    HostsFile(const HostsFile &) = delete;
    HostsFile &operator=(const HostsFile &) = delete;

private:
    QTemporaryDir m_dir;
};
