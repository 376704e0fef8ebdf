#include "script/StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void OccupyClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // A path-only descriptor of a device: read and write fail with
        // EBADF, poll says ready (so the failure is met at once, not waited
        // for), and fstat shows no regular file to compare or seek.
        const int placeholder = ::open("/dev/null", O_PATH);
        if (placeholder >= 0 && placeholder != fd) {
            ::dup2(placeholder, fd);
            ::close(placeholder);
        }
    }
}
