#pragma once
// What this process holds open: a file with no name shows only here.
#include <QString>

// Descriptors of this process open on a file of `folder` (deleted or not).
int FilesOpenIn(const QString &folder);
