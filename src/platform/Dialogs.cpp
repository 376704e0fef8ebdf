#include "platform/Dialogs.h"

#include <cstdio>
#include <utility>

namespace {
MessageBoxHandler &Handler()
{
    static MessageBoxHandler handler;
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
    return std::exchange(Handler(), std::move(handler));
}
