#include "files/SaveOutput.h"

#include "files/PrivateFolders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// How often a save tries a FIFO again for a reader, and looks at the cancel.
constexpr int kReaderLookMs = 50;
// Of the target's name in a hidden file's: short enough for any name it has.
constexpr size_t kNameBytes = 200;

// The new files of saves under way. A save that Cancel let go of may still
// be inside a slow write when the program ends; its file is removed then,
// so that it is not left beside the user's file. Never destroyed: such a
// worker can still reach it while the program ends. (A copy of old bytes is
// not among them: while its save is under way it may be all that is left.)
struct BesideFiles {
    std::mutex mutex;
    std::vector<std::string> names;
};
void RemoveBesideFiles();
BesideFiles &Beside()
{
    static BesideFiles *const files = [] {
        std::atexit(RemoveBesideFiles);
        return new BesideFiles;
    }();
    return *files;
}
void RemoveBesideFiles()
{
    BesideFiles &files = Beside();
    const std::lock_guard lock(files.mutex);
    for (const std::string &name : files.names)
        ::unlink(name.c_str());
    files.names.clear();
}
void KeepBeside(const std::string &name)
{
    BesideFiles &files = Beside();
    const std::lock_guard lock(files.mutex);
    files.names.push_back(name);
}
// The name is the target's now, or gone.
void ForgetBeside(const std::string &name)
{
    BesideFiles &files = Beside();
    const std::lock_guard lock(files.mutex);
    files.names.erase(std::remove(files.names.begin(), files.names.end(), name), files.names.end());
}

// The files (device, inode) that a save in this process writes in place,
// from the copy of their old bytes until those are put back or gone. Never
// destroyed, as BesideFiles.
struct InPlaceFiles {
    std::mutex mutex;
    std::vector<SaveOutput::FileId> files;
};
InPlaceFiles &InPlace()
{
    static auto *const files = new InPlaceFiles;
    return *files;
}
// False while another save writes the file in place.
bool TakeInPlace(SaveOutput::FileId file)
{
    InPlaceFiles &files = InPlace();
    const std::lock_guard lock(files.mutex);
    if (std::find(files.files.begin(), files.files.end(), file) != files.files.end())
        return false;
    files.files.push_back(file);
    return true;
}
void LeaveInPlace(SaveOutput::FileId file)
{
    InPlaceFiles &files = InPlace();
    const std::lock_guard lock(files.mutex);
    files.files.erase(std::find(files.files.begin(), files.files.end(), file));
}

std::string FolderOf(const std::string &file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, std::max<size_t>(slash, 1));
}

// The last part of `file`, cut where a character starts, so that a file
// system that takes only UTF-8 names takes the hidden file's.
std::string NameOf(const std::string &file)
{
    const size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.size() <= kNameBytes)
        return name;
    size_t end = kNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

// A random tag of up to nine base-36 digits.
std::string RandomTag()
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    uint64_t tag = generator() & 0xFFFFFFFFFFFull;
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[tag % 36]);
        tag /= 36;
    } while (tag != 0);
    return digits;
}

// A new hidden file in `folder` named for `file`: ".NAME.wirevane-" with
// `kind` and a random tag. The descriptor, with the name in `made`, or -1
// with errno.
int MakeHidden(const std::string &folder, const std::string &file, const char *kind, int flags, mode_t mode,
               std::string *made)
{
    const std::string stem = folder + (folder.back() == '/' ? "." : "/.") + NameOf(file) + ".wirevane-" + kind;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *made = stem + RandomTag();
        const int fd = ::open(made->c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// A failure that the operator is told of, the old file kept: no room, no
// memory, a disk that fails.
bool Shortage(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Opens the existing file for writing without changing it. A FIFO with no
// reader yet refuses (ENXIO): it is tried again until a reader comes, with a
// look at the cancel each time (-1 with ECANCELED once cancelled).
int OpenExisting(const std::string &file, const SaveProgress &progress)
{
    for (;;) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
            errno = ENXIO;
            return -1;
        }
        ::poll(nullptr, 0, kReaderLookMs);
        if (progress.Cancelled()) {
            errno = ECANCELED;
            return -1;
        }
    }
}

// Whether the file can be replaced by a new one renamed over it: not when
// it has a second name, which would keep the old bytes, nor when it is a
// mount of its own (a bind mount, as containers have), which no rename takes.
bool Replaceable(int fd, const struct stat &old)
{
    if (old.st_nlink > 1)
        return false;
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, 0, &status) != 0)
        return true;
    return !(status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT & status.stx_attributes);
}

// 0, or -1 with errno.
int ReadAttribute(int fd, const char *name, std::vector<char> &value)
{
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            return -1;
        value.resize(size_t(size));
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(size_t(got));
            return 0;
        }
        if (errno != ERANGE)
            return -1;
    }
}

constexpr const char *kAccessAcl = "system.posix_acl_access";

// The old file's extended attributes, its ACL (system.posix_acl_access)
// among them, on the new file, as cp --preserve=all copies them. One that the
// new file already has as it is (a security label the system gave it) is
// not set again. 0, or the errno of one that could not be copied.
int CopyAttributes(int from, int to)
{
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::flistxattr(from, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? 0 : errno;
        names.resize(size_t(size));
        const ssize_t got = ::flistxattr(from, names.data(), names.size());
        if (got >= 0) {
            names.resize(size_t(got));
            break;
        }
        if (errno != ERANGE)
            return errno;
    }
    std::vector<char> value, present;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char *name = names.data() + at;
        if (ReadAttribute(from, name, value) != 0) {
            if (errno == ENODATA)
                continue;  // gone meanwhile
            return errno;
        }
        if (ReadAttribute(to, name, present) == 0 && present == value)
            continue;
        if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0)
            return errno;
    }
    // An ACL the new file got from its folder's default, where the old one
    // had none, would share it with users the old one was never shared with.
    if (::fgetxattr(from, kAccessAcl, nullptr, 0) < 0 && errno == ENODATA && ::fremovexattr(to, kAccessAcl) != 0 &&
        errno != ENODATA)
        return errno;
    return 0;
}

// `size` bytes from the start of `from` to the start of `to`: by the kernel
// where it can, else through a buffer. 0, or the errno of the failure.
int CopyBytes(int from, int to, int64_t size)
{
    loff_t in = 0, out = 0;
    while (in < size) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(size - in), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            break;
        return errno;
    }
    std::vector<char> buffer(size_t(1) << 20);
    while (in < size) {
        const ssize_t n = ::pread(from, buffer.data(), size_t(std::min<int64_t>(int64_t(buffer.size()), size - in)), in);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, size_t(n - done), out);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
            out += w;
        }
        in += n;
    }
    return 0;
}

// Closes, and says what the file system said: a network file system tells
// of a full quota or a lost server only here.
int CloseChecked(int fd)
{
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace

std::string FollowLinks(std::string path)
{
    // As many as the system follows; a loop then fails to open (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
        if (n <= 0 || n == ssize_t(sizeof link))
            break;
        const size_t slash = path.rfind('/');
        std::string next = link[0] == '/' || slash == std::string::npos
                               ? std::string(link, size_t(n))
                               : path.substr(0, slash + 1) + std::string(link, size_t(n));
        // A link of the kernel's own (/dev/stdout on a pipe: "pipe:[N]")
        // names no path, yet opens: it is written as it is.
        struct stat there {};
        if (::lstat(next.c_str(), &there) != 0 && errno == ENOENT && ::stat(path.c_str(), &there) == 0)
            break;
        path = std::move(next);
    }
    return path;
}

SaveOutput::~SaveOutput()
{
    if (m_oldCopy >= 0)
        PutOldBytesBack();
    LetOthersWrite();
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_beside.empty()) {
        ::unlink(m_beside.c_str());
        ForgetBeside(m_beside);
    }
}

int SaveOutput::Open(const std::string &file, const SaveProgress &progress)
{
    m_file = file;
    const int existing = OpenExisting(file, progress);
    if (existing < 0 && errno != ENOENT) {
        m_openError = errno;
        return 0;
    }
    if (existing >= 0)
        return OpenRegular(existing);
    const int made = MakeBeside(-1);
    if (made == 0 || Shortage(made))
        return made;
    // The folder allows no new file: made in place, as far as it allows.
    m_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    m_openError = m_fd < 0 ? errno : 0;
    m_inPlaceRegular = true;
    return 0;
}

int SaveOutput::OpenRegular(int existing)
{
    struct stat old {};
    if (::fstat(existing, &old) != 0 || !S_ISREG(old.st_mode)) {
        // A device or a pipe, written in place; it stays as it is until then.
        m_fd = existing;
        return 0;
    }
    m_old = old;
    m_hasOld = true;
    if (Replaceable(existing, old)) {
        const int made = MakeBeside(existing);
        if (made == 0 || Shortage(made)) {
            ::close(existing);
            return made;
        }
    }
    ::close(existing);
    // In place: read too, for the copy of its old bytes.
    m_fd = ::open(m_file.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    m_inPlaceRegular = true;
    return m_fd < 0 ? errno : 0;
}

// A new file beside the target; with the owner, attributes and mode of the
// old one open at `existing` (else as the umask makes a new file). 0, or the
// errno of the failure; -1 when the owner or an attribute cannot be kept.
int SaveOutput::MakeBeside(int existing)
{
    m_fd = MakeHidden(FolderOf(m_file), m_file, "", O_WRONLY, existing >= 0 ? 0600 : 0666, &m_beside);
    if (m_fd < 0) {
        m_beside.clear();
        return errno;
    }
    KeepBeside(m_beside);
    int result = 0;
    if (existing >= 0) {
        m_replacesOld = true;
        struct stat old {}, made {};
        if (::fstat(existing, &old) != 0 || ::fstat(m_fd, &made) != 0) {
            result = errno;
        } else if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
                   ::fchown(m_fd, made.st_uid == old.st_uid ? uid_t(-1) : old.st_uid,
                            made.st_gid == old.st_gid ? gid_t(-1) : old.st_gid) != 0) {
            result = -1;
        } else if (const int copied = CopyAttributes(existing, m_fd)) {
            result = Shortage(copied) ? copied : -1;
        } else if (::fchmod(m_fd, old.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0) {
            // Last, so that the file is never more open than the old one on
            // its way there. A write in place would not keep the set-user
            // and set-group bits either.
            result = errno;
        }
    }
    if (result != 0) {
        ::close(std::exchange(m_fd, -1));
        ::unlink(m_beside.c_str());
        ForgetBeside(std::exchange(m_beside, std::string()));
        m_replacesOld = false;
    }
    return result;
}

int SaveOutput::Begin(const SaveProgress &progress)
{
    if (!m_inPlaceRegular)
        return 0;
    // A save of the same file that Cancel let go of may still put its old
    // bytes back: this one waits until that is done.
    struct stat status {};
    if (::fstat(m_fd, &status) != 0)
        return errno;
    while (!TakeInPlace({status.st_dev, status.st_ino})) {
        ::poll(nullptr, 0, kReaderLookMs);
        if (progress.Cancelled())
            return ECANCELED;
    }
    m_inPlaceFile = {status.st_dev, status.st_ino};
    return KeepOldBytes();
}

void SaveOutput::LetOthersWrite()
{
    if (m_inPlaceFile)
        LeaveInPlace(*std::exchange(m_inPlaceFile, std::nullopt));
}

// The old bytes in a copy beside the file, or in the cache folder when its
// folder takes no new file, on the disk before the file is emptied.
int SaveOutput::KeepOldBytes()
{
    struct stat old {};
    if (::fstat(m_fd, &old) != 0)
        return errno;
    if (old.st_size > 0) {
        m_oldCopy = MakeHidden(FolderOf(m_file), m_file, "old-", O_RDWR, 0600, &m_oldCopyName);
        if (m_oldCopy < 0 && !Shortage(errno)) {
            const std::string cache = CacheFolder();
            if (const int error = MakePrivateFolders(cache))
                return error;
            m_oldCopy = MakeHidden(cache, m_file, "old-", O_RDWR, 0600, &m_oldCopyName);
        }
        if (m_oldCopy < 0)
            return errno;
        m_oldSize = old.st_size;
        int error = CopyBytes(m_fd, m_oldCopy, m_oldSize);
        if (error == 0 && ::fdatasync(m_oldCopy) != 0)
            error = errno;
        if (error != 0) {
            ::close(std::exchange(m_oldCopy, -1));
            ::unlink(m_oldCopyName.c_str());
            return error;
        }
    }
    return ::ftruncate(m_fd, 0) == 0 ? 0 : errno;
}

// 0 once the file has its old bytes again and the copy is gone; else the
// copy stays, the only place those bytes are left.
int SaveOutput::PutOldBytesBack()
{
    int error = ::ftruncate(m_fd, 0) == 0 ? CopyBytes(m_oldCopy, m_fd, m_oldSize) : errno;
    if (error == 0 && ::fdatasync(m_fd) != 0)
        error = errno;
    ::close(std::exchange(m_oldCopy, -1));
    if (error == 0)
        ::unlink(m_oldCopyName.c_str());
    return error;
}

int SaveOutput::End(int error, SaveProgress &progress)
{
    if (!m_beside.empty())
        return error != 0 ? error : Replace(progress);
    // In place: the new bytes are on the disk before their old ones go.
    if (error == 0 && m_oldCopy >= 0 && ::fdatasync(m_fd) != 0)
        error = errno;
    // As a rename is: a cancel until here gets the old bytes back, a later
    // one is too late.
    if (error == 0 && m_inPlaceRegular && !progress.Commit())
        error = ECANCELED;
    if (error == 0)
        error = CloseChecked(std::exchange(m_fd, -1));
    if (error != 0 && m_inPlaceRegular && m_fd < 0)
        m_fd = ::open(m_file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (m_oldCopy >= 0) {
        if (error != 0 && m_fd >= 0) {
            PutOldBytesBack();
        } else {
            ::close(std::exchange(m_oldCopy, -1));
            if (error == 0)
                ::unlink(m_oldCopyName.c_str());
        }
    } else if (error != 0 && m_inPlaceRegular && m_fd >= 0) {
        // It was empty, and is again.
        ::ftruncate(m_fd, 0);
    }
    LetOthersWrite();
    return error;
}

// The new file takes the target's name, closed and its close checked. One
// that replaces an old file is on the disk first, so that a crash leaves the
// old file or the new one, never an empty one; a file that is new is not
// waited for, as cp does not. The folder then keeps the new name on the
// disk. Past the cancel's last chance, nothing stops the rename.
int SaveOutput::Replace(SaveProgress &progress)
{
    if (m_replacesOld && ::fdatasync(m_fd) != 0)
        return errno;
    if (const int error = CloseChecked(std::exchange(m_fd, -1)))
        return error;
    if (!progress.Commit())
        return ECANCELED;
    if (::rename(m_beside.c_str(), m_file.c_str()) != 0)
        return errno;
    ForgetBeside(std::exchange(m_beside, std::string()));
    const int folder = ::open(FolderOf(m_file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    const int synced = ::fsync(folder) == 0 || errno == EINVAL ? 0 : errno;
    ::close(folder);
    return synced;
}
