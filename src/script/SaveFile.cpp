#include "script/SaveFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {
// The path a chain of links ends at, the last one dangling or not; after too
// many links, the path as given (its stat then says ELOOP).
std::string FollowLinks(const std::string &path)
{
    std::string at = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return at;
        char to[PATH_MAX];
        const ssize_t length = ::readlink(at.c_str(), to, sizeof to);
        if (length <= 0 || size_t(length) >= sizeof to)
            return at;
        const size_t slash = at.rfind('/');
        // A relative link is read from the link's own folder.
        at = (to[0] == '/' || slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) +
             std::string(to, size_t(length));
    }
    return path;
}
}

SaveFile::~SaveFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_beside.empty())
        ::unlink(m_beside.c_str());
}

int SaveFile::Open(const std::string &path)
{
    // A link is followed, so that the file it names gets the new bytes and
    // the link stays a link.
    m_target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        struct stat named {};
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real)
            m_target = real.get();
        else if (::stat(path.c_str(), &named) != 0 && errno == ENOENT)
            // Dangling: the file it names is made, as the shell's `>` makes it.
            // (A pipe's /dev/stdout has no path, and is opened as it is.)
            m_target = FollowLinks(path);
    }
    if (::stat(m_target.c_str(), &m_old) == 0) {
        m_bHasOld = S_ISREG(m_old.st_mode);
        if (!m_bHasOld) {
            // A device, a FIFO or a terminal: in place, as it is.
            m_fd = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            return m_fd >= 0 ? 0 : errno;
        }
    } else if (errno != ENOENT) {
        return errno;
    }
    const int made = MakeBeside();
    if (made == 0)
        return 0;
    if (made != EACCES && made != EPERM && made != EROFS)
        return made;
    // The folder takes no new file: the file itself, emptied only once the
    // connection is made.
    m_mode = Mode::InPlace;
    m_bEmptyOnConnect = true;
    m_fd = ::open(m_target.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    return m_fd >= 0 ? 0 : errno;
}

int SaveFile::MakeBeside()
{
    const size_t slash = m_target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : m_target.substr(0, std::max<size_t>(slash, 1));
    const std::string base = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
    // Hidden, and short enough for any name the target has.
    std::string name = folder + (folder.back() == '/' ? "." : "/.") + base.substr(0, 200) + ".wirevane-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    m_fd = fd;
    m_beside = name;
    m_mode = Mode::Rename;
    if (!m_bHasOld) {
        // As a new file gets it from open(): 0666 less the umask.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    // A file with other names, or whose owner or attributes the new one
    // cannot take, keeps its inode: the new bytes are copied into it at the end.
    if (m_old.st_nlink > 1 || !KeepAttributes())
        m_mode = Mode::CopyAtEnd;
    return 0;
}

bool SaveFile::KeepAttributes()
{
    struct stat made {};
    if (::fstat(m_fd, &made) != 0)
        return false;
    if ((made.st_uid != m_old.st_uid || made.st_gid != m_old.st_gid) &&
        ::fchown(m_fd, made.st_uid == m_old.st_uid ? uid_t(-1) : m_old.st_uid,
                 made.st_gid == m_old.st_gid ? gid_t(-1) : m_old.st_gid) != 0)
        return false;
    if (::fchmod(m_fd, m_old.st_mode & 07777) != 0)
        return false;
    // Extended attributes, the ACL among them.
    const ssize_t size = ::listxattr(m_target.c_str(), nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::vector<char> names(size_t(size) + 1);
    const ssize_t listed = ::listxattr(m_target.c_str(), names.data(), names.size());
    if (listed < 0)
        return false;
    std::vector<char> value;
    for (ssize_t at = 0; at < listed; at += ssize_t(std::char_traits<char>::length(names.data() + at)) + 1) {
        const char *attribute = names.data() + at;
        const ssize_t length = ::getxattr(m_target.c_str(), attribute, nullptr, 0);
        if (length < 0)
            return false;
        value.resize(size_t(length) + 1);
        const ssize_t got = ::getxattr(m_target.c_str(), attribute, value.data(), value.size());
        if (got < 0 || ::fsetxattr(m_fd, attribute, value.data(), size_t(got), 0) != 0)
            return false;
    }
    return true;
}

int SaveFile::Connected()
{
    if (m_bEmptyOnConnect && ::ftruncate(m_fd, 0) != 0)
        return errno;
    m_bEmptyOnConnect = false;
    return 0;
}

int SaveFile::Commit()
{
    if (m_mode == Mode::InPlace)
        return 0;
    // A file that replaces an old one is on the disk first, so that a crash
    // leaves the old file or the new one, never an empty one.
    if (m_bHasOld && ::fdatasync(m_fd) != 0)
        return errno;
    if (m_mode == Mode::Rename) {
        if (::rename(m_beside.c_str(), m_target.c_str()) != 0)
            return errno;
        m_beside.clear();
        return 0;
    }
    const int target = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (target < 0)
        return errno;
    int error = ::ftruncate(target, 0) == 0 ? 0 : errno;
    off_t from = 0;
    while (error == 0) {
        const ssize_t n = ::copy_file_range(m_fd, &from, target, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            error = errno;
    }
    if (::close(target) != 0 && error == 0)
        error = errno;
    return error;
}
