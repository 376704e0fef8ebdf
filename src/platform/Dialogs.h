#pragma once
// Message boxes go through one seam: the program installs the real boxes at
// start, tests install a handler that records and answers them.
#include <QString>
#include <functional>

class QObject;

enum : unsigned {
    MB_OK = 0x0000,
    MB_YESNO = 0x0004,
    MB_ICONSTOP = 0x0010,
    MB_TASKMODAL = 0x2000,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

using MessageBoxHandler =
    std::function<int(QObject *owner, const QString &text, const QString &caption, unsigned flags)>;

// Shows a box and returns the button chosen (IDOK, IDYES, IDNO).
int MessageBox(QObject *owner, const QString &text, const QString &caption, unsigned flags);

// Replaces the handler and returns the one before. Without a handler a box
// answers IDOK (or IDNO for a question) and writes its text to standard error.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
