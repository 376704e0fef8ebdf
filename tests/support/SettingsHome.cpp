/*
 * Points the XDG config and cache homes into a temporary folder and restores them afterwards.
 */
#include "support/SettingsHome.h"

#include <QFile>

SettingsHome::SettingsHome()
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("cache"))));
}

SettingsHome::~SettingsHome()
{
    // Each was saved by a member initializer before the constructor body changed it, and a
    // variable that was unset then is unset again.
    for (const Saved &saved : {m_config, m_cache}) {
        if (saved.wasSet)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}
