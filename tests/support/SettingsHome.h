#pragma once
// A home of the test's own for what the program keeps per user:
// XDG_CONFIG_HOME (the settings store) and XDG_CACHE_HOME (received bytes)
// point into a fresh temporary folder while this lives, and are put back as
// they were afterwards. One at a time: a second would put back the first
// one's folders.
#include <QByteArray>
#include <QTemporaryDir>

class SettingsHome {
public:
    SettingsHome();
    ~SettingsHome();
    SettingsHome(const SettingsHome &) = delete;
    SettingsHome &operator=(const SettingsHome &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // Where the received bytes' store goes: $XDG_CACHE_HOME/wirevane.
    QString cacheFolder() const { return m_dir.filePath(QStringLiteral("cache/wirevane")); }

private:
    struct Saved {
        const char *name;
        bool wasSet;
        QByteArray value;
    };
    QTemporaryDir m_dir;
    Saved m_config{"XDG_CONFIG_HOME", qEnvironmentVariableIsSet("XDG_CONFIG_HOME"), qgetenv("XDG_CONFIG_HOME")};
    Saved m_cache{"XDG_CACHE_HOME", qEnvironmentVariableIsSet("XDG_CACHE_HOME"), qgetenv("XDG_CACHE_HOME")};
};
