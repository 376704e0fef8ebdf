#include "controls/WindowAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QSplitter>

namespace {

class SplitterAccessible : public QAccessibleWidget {
public:
    explicit SplitterAccessible(QSplitter *splitter) : QAccessibleWidget(splitter, QAccessible::Splitter) {}

    int childCount() const override { return int(Ordered().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> ordered = Ordered();
        return index >= 0 && index < ordered.size() ? QAccessible::queryAccessibleInterface(ordered.at(index))
                                                    : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || !child->object() || !child->object()->isWidgetType())
            return -1;
        return int(Ordered().indexOf(static_cast<QWidget *>(child->object())));
    }

private:
    // The panes by their index, which is their place on the screen, each after
    // the handle before it. The first pane's handle is never shown, and a
    // hidden handle (beside a hidden pane) is nothing to read.
    QList<QWidget *> Ordered() const
    {
        const auto *splitter = static_cast<const QSplitter *>(widget());
        QList<QWidget *> ordered;
        for (int i = 0; i < splitter->count(); ++i) {
            QSplitterHandle *handle = splitter->handle(i);
            if (handle && !handle->isHidden())
                ordered.append(handle);
            ordered.append(splitter->widget(i));
        }
        return ordered;
    }
};

// Keys come most derived first, and this factory is asked before Qt's own,
// so it answers only for classes that have no interface of their own.
QAccessibleInterface *WindowWidgetFactory(const QString &key, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (key == QLatin1String("QWidget")) {
        // A widget of no class of its own any more is being destroyed: it has
        // left Qt's cache already, and what is made for it now would outlive it.
        if (!widget->isWindow() || object->metaObject() == &QWidget::staticMetaObject)
            return nullptr;
        return new QAccessibleWidget(widget, QAccessible::Window);
    }
    // A frame that is a window (a combo box's popup) stays as Qt makes it.
    if (key == QLatin1String("QFrame"))
        return widget->isWindow() ? nullptr : new QAccessibleWidget(widget, QAccessible::Pane);
    if (key == QLatin1String("QSplitter"))
        return new SplitterAccessible(static_cast<QSplitter *>(widget));
    if (key == QLatin1String("QSplitterHandle"))
        return new QAccessibleWidget(widget, QAccessible::Separator);
    return nullptr;
}

}  // namespace

void InstallWindowAccessibility()
{
    QAccessible::installFactory(&WindowWidgetFactory);
}
