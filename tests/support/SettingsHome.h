#pragma once
// A settings store of the test's own: XDG_CONFIG_HOME points into a fresh
// temporary folder while this lives, and is put back as it was afterwards.
// One at a time: a second would put back the first one's folder.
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

private:
    QTemporaryDir m_dir;
    bool m_wasSet;
    QByteArray m_saved;
};
