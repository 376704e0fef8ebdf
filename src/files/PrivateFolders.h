#pragma once
// The user's cache folder for this program, and how such folders are made.
#include <string>

// $XDG_CACHE_HOME/wirevane, or ~/.cache/wirevane when that is unset or not
// an absolute path.
std::string CacheFolder();
// Makes `folder` (an absolute path) and its missing parents for the user
// alone, as the XDG rules ask; folders that exist stay as they are. 0, or
// the errno.
int MakePrivateFolders(const std::string &folder);
