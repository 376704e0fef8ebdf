#include "controls/WideScroll.h"

#include <QScrollBar>

#include <algorithm>

namespace {
// Well inside an int, so that a bar's page and step additions never overflow.
constexpr qint64 kMostSteps = qint64(1) << 30;
}

WideScroll::WideScroll(QScrollBar *bar) : QObject(bar), m_bar(bar)
{
    // First of the bar's connections: whoever else listens sees Value() moved.
    connect(bar, &QScrollBar::valueChanged, this, &WideScroll::Moved);
}

void WideScroll::SetRange(qint64 maximum, qint64 page)
{
    m_maximum = std::max<qint64>(maximum, 0);
    m_scale = std::max<qint64>(1, (m_maximum + kMostSteps - 1) / kMostSteps);
    m_value = std::min(m_value, m_maximum);
    const QSignalBlocker quiet(m_bar);
    m_bar->setRange(0, int((m_maximum + m_scale - 1) / m_scale));
    m_bar->setPageStep(int(std::clamp<qint64>(page / m_scale, 1, kMostSteps)));
    m_bar->setSingleStep(1);
    Show();
}

void WideScroll::SetValue(qint64 value)
{
    m_value = std::clamp<qint64>(value, 0, m_maximum);
    Show();
}

void WideScroll::Show()
{
    // The end of the range is the end of the bar, whatever the scale.
    const int step = m_value >= m_maximum ? m_bar->maximum() : int(m_value / m_scale);
    m_showing = true;
    m_bar->setValue(step);
    m_showing = false;
}

void WideScroll::Moved(int value)
{
    if (m_showing)
        return;
    m_value = value >= m_bar->maximum() ? m_maximum : std::min(m_maximum, qint64(value) * m_scale);
}
