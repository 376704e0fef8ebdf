#pragma once
// The per-user settings store, read and written as registry keys and values,
// and the text helper that the windows share.
#include "platform/Variant.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

enum HKEY : uint32_t { HKEY_CLASSES_ROOT = 0x80000000u, HKEY_CURRENT_USER = 0x80000001u, HKEY_LOCAL_MACHINE = 0x80000002u };

// Registry value types as stored.
enum : int { REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };

// Each reports its own failures in a "Problem Detected" box and returns
// normally; none lets an Exception reach the caller.
bool WriteToRegistry(HKEY root, const QString &key, const QString &valueName, const Variant &value, const QString &computer);
Variant ReadFromRegistry(HKEY root, const QString &key, const QString &valueName, int wantedKind, bool currentUserFirst, const QString &computer);
std::unique_ptr<QStringList> ReadKeysFromRegistry(HKEY root, const QString &key, bool currentUserFirst, const QString &computer);

// Deletes every space (32) in place; tabs, CR and LF stay.
void RemoveSpaces(QByteArray &text);

// $XDG_CONFIG_HOME/wirevane/registry.sqlite3, ~/.config when unset; read at
// each call so that tests can move it.
QString RegistryStorePath();

// The program's key names, spelled as the system spells them.
inline const QString kKeyWirevane = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE");
inline const QString kKeyServerList = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE\\SERVERLIST");
inline const QString kKeyServerPorts = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE\\SERVERPORTS");
inline const QString kKeyWindows = QStringLiteral("Software\\BRINDO\\WIREVANE\\Windows\\");
