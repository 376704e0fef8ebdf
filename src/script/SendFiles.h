#pragma once
// The files that --send-file sends, opened before anything connects, and
// the checks that keep what comes back from going into one of them.
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A descriptor opened here is closed on every way out; standard input is
// only borrowed.
struct SendFile {
    SendFile() = default;
    SendFile(const SendFile &) = delete;
    SendFile &operator=(const SendFile &) = delete;
    ~SendFile();

    std::string path;   // "-": standard input
    int fd = -1;
    bool owned = false;
    off_t start = -1;   // where each round reads from; -1: only once
    bool regular = false;
};

// The name a message gives the file: "standard input" for "-".
std::string Shown(const std::string &path);

// Opens path for sending ("-": standard input). 0, or the errno of the
// failure (EISDIR for a folder, EBADF for an input that no read can succeed
// on); -1 when bRounds asks for a file that cannot be read again from its
// start. A FIFO waits for its writer until a signal interrupts the wait.
int OpenSendFile(const std::string &path, bool bRounds, SendFile *pFile);

// The file sent that is `target` itself (by device and inode), if any.
const SendFile *FindSent(const std::vector<std::unique_ptr<SendFile>> &files, const struct stat &target);

// A descriptor that no read (or, for output, no write) can succeed on: a
// closed standard descriptor's stand-in, or one opened the wrong way.
bool Unusable(int fd, bool bWrite);
