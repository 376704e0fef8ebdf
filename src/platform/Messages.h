#pragma once
// Window messages between our windows: a posted or sent event carrying a
// message number, two parameters and a result, as the windows expect.
#include <QCoreApplication>
#include <QEvent>
#include <cstdint>

constexpr int WM_USER = 0x0400;

class TMessage : public QEvent {
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 0x401);
    TMessage(int msg, intptr_t wParam, intptr_t lParam)
        : QEvent(EventType), Msg(msg), WParam(wParam), LParam(lParam)
    {
    }
    int Msg;
    intptr_t WParam;
    intptr_t LParam;
    intptr_t Result = 0;
};

// Queued: handled after the sender's own handling has returned.
inline bool PostMessage(QObject *window, int msg, intptr_t wParam, intptr_t lParam)
{
    if (!window)
        return false;
    QCoreApplication::postEvent(window, new TMessage(msg, wParam, lParam));
    return true;
}

// Handled at once; returns the message's result.
inline intptr_t SendMessage(QObject *window, int msg, intptr_t wParam, intptr_t lParam)
{
    TMessage message(msg, wParam, lParam);
    if (window)
        QCoreApplication::sendEvent(window, &message);
    return message.Result;
}

// The application's main form, which posted messages of the other windows go
// to; the application sets it once the main window exists.
void SetMainForm(QObject *form);
QObject *MainForm();
