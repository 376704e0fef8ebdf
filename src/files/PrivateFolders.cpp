#include "files/PrivateFolders.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

std::string CacheFolder()
{
    // Only an absolute XDG_CACHE_HOME counts, as the XDG rules say.
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/wirevane";
    const char *home = std::getenv("HOME");
    std::string base = home && *home ? home : "/";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/.cache/wirevane";
}

int MakePrivateFolders(const std::string &folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) == 0)
            ::chmod(part.c_str(), 0700);  // the umask may have taken the owner's bits
        else if (errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            return 0;
    }
}
