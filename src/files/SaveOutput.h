#pragma once
// Where a save's bytes go, and how they take the place of the file that was
// there. A regular file is replaced by a new file written beside it that
// takes its name once all is written, with the old file's mode, owner,
// extended attributes and ACL. Where that cannot be done (a second name, a
// bind mount, an owner or an attribute that cannot be kept, a folder that
// takes no new file) it is written in place, its old bytes first kept in a
// copy that is put back when the save fails or is cancelled. A device, a
// FIFO or a terminal is written in place, never copied. The standard
// library and the system only: the window and the script mode both save
// through it.
#include "files/SaveProgress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

// The path with its symbolic links followed, so that the file a link points
// to is replaced and the link stays. A link to a file that does not exist
// yet names the file to make.
std::string FollowLinks(std::string path);

class SaveOutput {
public:
    SaveOutput() = default;
    SaveOutput(const SaveOutput &) = delete;
    SaveOutput &operator=(const SaveOutput &) = delete;
    // What has not taken the target's name goes; old bytes kept aside are
    // put back.
    ~SaveOutput();

    // Opens where a save of `file` (links followed) writes: 0, also when the
    // file did not open (Fd() is then -1), or the errno of a failure to
    // report. A FIFO's reader is waited for with a look at the cancel.
    int Open(const std::string &file, const SaveProgress &progress);
    int Fd() const { return m_fd; }
    // Why the file did not open when Fd() is -1 (ECANCELED: the cancel came
    // while a FIFO waited for its reader).
    int OpenError() const { return m_openError; }
    // The regular file that was there when it opened, if any.
    const struct stat *Existing() const { return m_hasOld ? &m_old : nullptr; }
    // Once the bytes are ready: a regular file written in place has its old
    // bytes kept aside, then is emptied; while another save of this process
    // writes it in place, this one waits, with a look at the cancel. 0, or
    // the errno of the failure.
    int Begin(const SaveProgress &progress);
    // Once the bytes are written with `error`: the new file, closed and its
    // close checked, takes the target's name; or the file written in place
    // is kept, or gets its old bytes back. Either is the save's commit: a
    // cancel before it is ECANCELED. The error to report.
    int End(int error, SaveProgress &progress);

    // A file, whatever its names: device and inode.
    using FileId = std::pair<dev_t, ino_t>;

private:
    int OpenRegular(int existing);
    int MakeBeside(int existing);
    int Replace(SaveProgress &progress);
    int KeepOldBytes();
    int PutOldBytesBack();
    void LetOthersWrite();

    std::string m_file;
    int m_fd = -1;
    int m_openError = 0;
    bool m_hasOld = false;
    struct stat m_old {};
    // The new file beside the target; empty: the target itself.
    std::string m_beside;
    // A regular file written in place, its old bytes kept aside once emptied.
    bool m_inPlaceRegular = false;
    int m_oldCopy = -1;
    std::string m_oldCopyName;
    int64_t m_oldSize = 0;
    bool m_replacesOld = false;
    // The file this save writes in place, held from Begin to the end.
    std::optional<FileId> m_inPlaceFile;
};
