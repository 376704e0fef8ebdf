#include "app/Application.h"

#include "app/CloseSignals.h"
#include "base/Exception.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

namespace {
// Qt's own event dispatcher wakes for a received chunk with fewer system calls
// than the GLib one, and a flood makes one wake-up per chunk. (The GTK theme's
// native file dialogs need GLib; Qt then shows its own, which serve as well.)
int &WithPlainEventLoop(int &argc)
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    return argc;
}
}

TApplication::TApplication(int &argc, char **argv) : QApplication(WithPlainEventLoop(argc), argv)
{
    setApplicationName(QStringLiteral("Wirevane"));
    // Closing the main form ends the program even while the tool window is open.
    setQuitOnLastWindowClosed(false);
}

TApplication *TApplication::Instance()
{
    return qobject_cast<TApplication *>(QCoreApplication::instance());
}

namespace {
// The real file dialogs: application-modal, as the program's options ask.
void InstallWidgetFileDialogs()
{
    SetFileDialogHandler([](QObject *owner, const TFileDialog &dialog) {
        QFileDialog box(qobject_cast<QWidget *>(owner), dialog.Title, QString(), QtFileFilter(dialog.Filter));
        box.setWindowModality(Qt::ApplicationModal);
        if (dialog.Kind == TFileDialogKind::Save) {
            box.setAcceptMode(QFileDialog::AcceptSave);
            box.setFileMode(QFileDialog::AnyFile);
            box.setOption(QFileDialog::DontConfirmOverwrite, !(dialog.Options & ofOverwritePrompt));
        } else {
            box.setAcceptMode(QFileDialog::AcceptOpen);
            box.setFileMode((dialog.Options & ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        }
        box.setSizeGripEnabled(dialog.Options & ofEnableSizing);
        if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty())
            return QString();
        return box.selectedFiles().constFirst();
    });
}
}

void TApplication::Initialize()
{
    InstallWidgetMessageBoxes();
    InstallWidgetFileDialogs();
}

void TApplication::SetMainForm(QWidget *form)
{
    m_mainForm = form;
    ::SetMainForm(form);
    if (form)
        CloseOnTerminationSignals(form);
}

void TApplication::Run()
{
    if (!m_mainForm)
        return;
    m_mainForm->show();
    exec();
}

void TApplication::ShowException(const std::exception &error)
{
    ShowExceptionBox(error);
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    // The commands show their own errors (Guarded); this is the last resort
    // for an event handler of Qt's that lets one out.
    try {
        const bool handled = QApplication::notify(receiver, event);
        // The main form's close ends the loop (its destruction follows in main).
        if (event->type() == QEvent::Close && receiver == m_mainForm && event->isAccepted())
            exit(0); // quit() would also close the tool window, storing its position
        return handled;
    } catch (const std::exception &error) {
        ShowException(error);
    }
    return true;
}

void InstallWidgetMessageBoxes()
{
    SetMessageBoxHandler([](QObject *owner, const QString &text, const QString &caption, unsigned flags) {
        QMessageBox box(qobject_cast<QWidget *>(owner));
        box.setWindowTitle(caption);
        box.setText(text);
        box.setIcon((flags & MB_ICONSTOP) ? QMessageBox::Critical : QMessageBox::NoIcon);
        box.setWindowModality(Qt::ApplicationModal);
        if (flags & MB_YESNO) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
        }
        if (flags & MB_CONNECTANYWAY) {
            QPushButton *anyway = box.addButton(QStringLiteral("Connect Anyway"), QMessageBox::AcceptRole);
            box.setDefaultButton(box.addButton(QMessageBox::Cancel));
            box.exec();
            return box.clickedButton() == anyway ? IDOK : IDCANCEL;
        }
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return IDOK;
    });
}
