/*
 * Installs a message box handler that records each box and answers it; Remove clears the handler
 * only when this one installed it.
 */
#include "support/RecordedBoxes.h"

void RecordedBoxes::Install()
{
    m_boxes.clear();
    m_installed = true;
    SetMessageBoxHandler([this](QObject *owner, const QString &text, const QString &caption, unsigned flags) {
        m_boxes.append({owner, text, caption, flags});
        return (flags & (MB_YESNO | MB_CONNECTANYWAY)) ? answer : IDOK;
    });
}

void RecordedBoxes::Remove()
{
    if (m_installed)
        SetMessageBoxHandler(nullptr);
    m_installed = false;
}
