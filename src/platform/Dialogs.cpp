/*
 * Keeps one message-box handler and one file-dialog handler as function-local statics, each
 * swapped by its setter, which returns the previous one so that a caller can put it back. A box or
 * a dialog goes to its handler when one is set. The exception box cuts a long message short, and
 * QtFileFilter rewrites a "|"-separated filter into Qt's ";;"-separated form.
 */
#include "platform/Dialogs.h"

#include "platform/Messages.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {
MessageBoxHandler &Handler()
{
    static MessageBoxHandler handler;
    return handler;
}

FileDialogHandler &FileHandler()
{
    static FileDialogHandler handler;
    return handler;
}
}

int MessageBox(QObject *owner, const QString &text, const QString &caption, unsigned flags)
{
    if (const MessageBoxHandler &handler = Handler())
        return handler(owner, text, caption, flags);
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    return (flags & MB_YESNO) ? IDNO : IDOK;
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    // std::exchange stores the new handler and hands back the old one by move, so a test can
    // restore what was there before it.
    return std::exchange(Handler(), std::move(handler));
}

void ShowExceptionBox(const std::exception &error)
{
    // Exception messages are 8-bit text, as the operator's texts they quote.
    // The codec's quote the whole text, which can be a capture of gigabytes:
    // a box shows what it can still lay out, and says how much it left out.
    constexpr qsizetype kMostShown = qsizetype(16) << 10;
    // fromLatin1 makes one character of each byte, so bytes and characters count alike: a what()
    // of 20000 bytes shows its first 16384 (16 << 10) and "... (3616 more characters)".
    const qsizetype length = qsizetype(std::strlen(error.what()));
    QString text = QString::fromLatin1(error.what(), std::min(length, kMostShown));
    if (length > kMostShown)
        text += QStringLiteral("... (%1 more characters)").arg(length - kMostShown);
    MessageBox(MainForm(), text, QCoreApplication::applicationName(), MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

bool TFileDialog::Execute(QObject *owner)
{
    const FileDialogHandler &handler = FileHandler();
    // A missing handler and a cancel both give an empty text, and FileName then keeps the choice
    // of an earlier Execute.
    const QString chosen = handler ? handler(owner, *this) : QString();
    if (chosen.isEmpty())
        return false;
    FileName = chosen;
    return true;
}

FileDialogHandler SetFileDialogHandler(FileDialogHandler handler)
{
    return std::exchange(FileHandler(), std::move(handler));
}

QString QtFileFilter(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // Takes the parts two at a time; a last part left without a partner, a description with no
    // patterns, is dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        // The description usually repeats its patterns; Qt's form adds them itself.
        if (description.endsWith(QLatin1Char(')'))) {
            // A description that begins with "(" keeps it, since open is then 0.
            const qsizetype open = description.lastIndexOf(QLatin1Char('('));
            if (open > 0)
                description = description.left(open).trimmed();
        }
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        // "All Files (*.*)|*.*|Logs|*.log;*.txt" gives "All Files (*);;Logs (*.log *.txt)".
        filters.append(description + QLatin1String(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    }
    return filters.join(QLatin1String(";;"));
}
