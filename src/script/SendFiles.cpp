/*
 * Opens the inputs that are sent, notes whether each can be read again for every round, and finds
 * an input that is a given file by device and inode.
 */
#include "script/SendFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

SendFile::~SendFile()
{
    // Standard input is never marked owned, so only descriptors that open made are closed here.
    if (owned && fd >= 0)
        ::close(fd);
}

std::string Shown(const std::string &path) { return path == "-" ? "standard input" : path; }

bool Unusable(int fd, bool bWrite)
{
    const int flags = ::fcntl(fd, F_GETFL);
    // A path-only descriptor fails every read and write, whatever its access mode says.
    if (flags < 0 || (flags & O_PATH))
        return true;
    return (flags & O_ACCMODE) == (bWrite ? O_RDONLY : O_WRONLY);
}

int OpenSendFile(const std::string &path, bool bRounds, SendFile *pFile)
{
    pFile->path = path;
    if (path == "-") {
        pFile->fd = 0;
        if (Unusable(0, false))
            return EBADF;
    } else {
        // A FIFO waits here for its writer; a signal ends the wait.
        pFile->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        pFile->owned = true;
    }
    struct stat st {};
    if (pFile->fd < 0 || ::fstat(pFile->fd, &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    pFile->regular = S_ISREG(st.st_mode);
    // Rounds restart where the file stood when opened, not at byte 0; anything not regular keeps
    // -1 and is sent once.
    pFile->start = pFile->regular ? ::lseek(pFile->fd, 0, SEEK_CUR) : -1;
    return bRounds && pFile->start < 0 ? -1 : 0;
}

const SendFile *FindSent(const std::vector<std::unique_ptr<SendFile>> &files, const struct stat &target)
{
    for (const auto &file : files) {
        struct stat sent {};
        if (::fstat(file->fd, &sent) == 0 && sent.st_dev == target.st_dev && sent.st_ino == target.st_ino)
            return file.get();
    }
    return nullptr;
}
