#pragma once
// The file that --save writes. A regular file (or one that does not exist
// yet) is written as a new file beside it, which takes its name once the
// run has connected and ends, so that a run that never connects leaves the
// old file as it was; a device, a FIFO or a terminal is written in place and
// never replaced. Plain POSIX, no Qt.
#include <string>
#include <sys/stat.h>

class SaveFile {
public:
    SaveFile() = default;
    SaveFile(const SaveFile &) = delete;
    SaveFile &operator=(const SaveFile &) = delete;
    // The new file beside the target goes unless Commit gave it the name.
    ~SaveFile();

    // 0, or the errno of the failure. A FIFO waits here for its reader, until
    // a signal interrupts the wait (EINTR).
    int Open(const std::string &path);
    int Fd() const { return m_fd; }
    // The regular file that is there now, if any: a file to send must not be it.
    const struct stat *Existing() const { return m_bHasOld ? &m_old : nullptr; }
    // The connection was made: from here on the old bytes are given up,
    // whatever the run's end.
    int Connected();
    // The run has ended after it connected: what was written takes the name.
    // 0, or the errno of the failure.
    int Commit();

private:
    enum class Mode { InPlace, Rename, CopyAtEnd };
    int MakeBeside();
    bool KeepAttributes();

    std::string m_target;   // the name written, symbolic links followed
    std::string m_beside;   // empty: none
    int m_fd = -1;
    Mode m_mode = Mode::InPlace;
    bool m_bHasOld = false;
    bool m_bEmptyOnConnect = false;
    struct stat m_old {};
};
