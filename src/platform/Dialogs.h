#pragma once
// Message boxes go through one seam: the program installs the real boxes at
// start, tests install a handler that records and answers them.
#include <QString>
#include <exception>
#include <functional>
#include <utility>

class QObject;

enum : unsigned {
    MB_OK = 0x0000,
    MB_YESNO = 0x0004,
    MB_ICONSTOP = 0x0010,
    MB_TASKMODAL = 0x2000,
    // The program's own: "Connect Anyway" (IDOK) and "Cancel" (IDCANCEL).
    MB_CONNECTANYWAY = 0x00100000,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

using MessageBoxHandler =
    std::function<int(QObject *owner, const QString &text, const QString &caption, unsigned flags)>;

// Shows a box and returns the button chosen (IDOK, IDYES, IDNO).
int MessageBox(QObject *owner, const QString &text, const QString &caption, unsigned flags);

// Replaces the handler and returns the one before. Without a handler a box
// answers IDOK (or IDNO for a question) and writes its text to standard error.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The error box for an exception: the application's name as its caption, the
// main form as its owner, and as much of the message as a box can lay out.
void ShowExceptionBox(const std::exception &error);

// A command as Qt calls it, from a signal, a timer or a queued call: what the
// command throws is shown here, in the error box, and goes no further. Qt's
// libraries are built without exception handling: an exception that crossed
// their frames would skip the destructors there, and leak what they hold.
template <class Command>
auto Guarded(Command command)
{
    return [command = std::move(command)]() {
        try {
            command();
        } catch (const std::exception &error) {
            ShowExceptionBox(error);
        }
    };
}

// A member command of `object`, guarded as above.
template <class Object>
auto Guarded(Object *object, void (Object::*command)())
{
    return Guarded([object, command] { (object->*command)(); });
}

// File dialogs go through a seam of their own, for the same reason.
enum : unsigned {
    ofOverwritePrompt = 1u << 0,    // confirm before an existing file is chosen for saving
    ofShowHelp = 1u << 1,
    ofExtensionDifferent = 1u << 2,
    ofFileMustExist = 1u << 3,      // only an existing file can be chosen
    ofShareAware = 1u << 4,
    ofEnableSizing = 1u << 5,       // the dialog can be resized
};

enum class TFileDialogKind { Open, Save };

// What a file dialog asks with, and the file chosen by its last Execute.
struct TFileDialog {
    TFileDialog(TFileDialogKind kind, const QString &title, const QString &filter, unsigned options)
        : Kind(kind), Title(title), Filter(filter), Options(options)
    {
    }

    TFileDialogKind Kind;
    QString Title;
    // Pairs of description and patterns, "|"-separated: "All Files (*.*)|*.*".
    QString Filter;
    unsigned Options;
    QString FileName;

    // True when the operator chose a file; FileName then names it.
    bool Execute(QObject *owner);
};

// Returns the chosen file, or an empty text when the dialog was cancelled.
using FileDialogHandler = std::function<QString(QObject *owner, const TFileDialog &dialog)>;

// Replaces the handler and returns the one before. Without a handler every
// dialog is cancelled.
FileDialogHandler SetFileDialogHandler(FileDialogHandler handler);

// The filter in Qt's form, "All Files (*)": "*.*" means every file, with or
// without a dot in its name.
QString QtFileFilter(const QString &filter);
