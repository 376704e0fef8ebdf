#pragma once
// The registry functions over the per-user store: values converted by their
// Variant kind, failures shown in a box. And the text helper the windows share.
#include "platform/Variant.h"
#include "settings/RegistryStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

// Each reports its own failures in a "Problem Detected" box and returns
// normally; none lets an Exception reach the caller.
bool WriteToRegistry(HKEY root, const QString &key, const QString &valueName, const Variant &value, const QString &computer);
Variant ReadFromRegistry(HKEY root, const QString &key, const QString &valueName, int wantedKind, bool currentUserFirst, const QString &computer);
std::unique_ptr<QStringList> ReadKeysFromRegistry(HKEY root, const QString &key, bool currentUserFirst, const QString &computer);

// Deletes every space (32) in place; tabs, CR and LF stay.
void RemoveSpaces(QByteArray &text);

// The program's key names, spelled as the system spells them.
inline const QString kKeyWirevane = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE");
inline const QString kKeyServerList = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE\\SERVERLIST");
inline const QString kKeyServerPorts = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE\\SERVERPORTS");
// Certificates trusted on purpose (Connect Anyway): one value per server and
// port, "HOST:PORT", holding the certificate's SHA-256 fingerprint.
inline const QString kKeyTrustedCertificates = QStringLiteral("SOFTWARE\\BRINDO\\WIREVANE\\TRUSTEDCERTIFICATES");
inline const QString kKeyWindows = QStringLiteral("Software\\BRINDO\\WIREVANE\\Windows\\");
