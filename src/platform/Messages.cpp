/*
 * Keeps the main form in a QPointer: MainForm returns null once it is destroyed.
 */
#include "platform/Messages.h"

#include <QPointer>

namespace {
QPointer<QObject> &MainFormHolder()
{
    static QPointer<QObject> form;
    return form;
}
}

void SetMainForm(QObject *form)
{
    MainFormHolder() = form;
}

QObject *MainForm()
{
    return MainFormHolder();
}
