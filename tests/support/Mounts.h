#pragma once
// Mounts a test makes for itself: a read-only file system, a bind-mounted
// file. They live in a mount namespace of this process's own, so nothing
// outside it sees them and they go when it ends. Root only.
#include <QString>

// Makes this process's own mount namespace; call it before any thread
// starts (a static initialiser). Empty, or why mounts cannot be had.
QString OwnMounts();
// Why the last OwnMounts() gave none; empty when mounts can be made.
QString MountsRefused();
// `from` mounted on `to` (files or folders), read-only if asked; empty, or
// the system's words.
QString BindMount(const QString &from, const QString &to, bool readOnly);
// A file system of `bytes` bytes (tmpfs) mounted on the folder `on`: a disk
// that fills. Empty, or the system's words.
QString SmallFileSystem(const QString &on, long long bytes);
void Unmount(const QString &path);
