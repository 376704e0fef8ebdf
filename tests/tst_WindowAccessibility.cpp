// What a screen reader finds around the text panes: both windows by their
// titles, the fields and counters by their captions, the panels, and the
// tool's panes in the order they stand. Through
// QAccessible::queryAccessibleInterface on the real windows.
#include "app/Application.h"
#include "hex_tool/frmHexTool.h"
#include "main_window/formMain.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"

#include <QAccessible>
#include <QSplitter>
#include <QTest>

#include <climits>
#include <optional>

namespace {

QAccessibleInterface *Face(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// What is read for an object: the text of the labels it is labelled by, as a
// screen reader takes them for a field, or else its own name.
QString Spoken(QAccessibleInterface *face)
{
    QStringList labels;
    for (const auto &[label, relation] : face->relations(QAccessible::Label))
        labels.append(label->text(QAccessible::Name));
    return labels.isEmpty() ? face->text(QAccessible::Name) : labels.join(QLatin1Char(' '));
}

}  // namespace

class tst_WindowAccessibility : public QObject {
    Q_OBJECT

private:
    std::optional<SettingsHome> home;
    std::unique_ptr<TfrmMain> form;
    RecordedBoxes boxes;

    // The window or the widget of either window that has this name.
    QObject *Find(const QString &name) const
    {
        for (QWidget *window : {static_cast<QWidget *>(form.get()), static_cast<QWidget *>(form->HexTool())}) {
            if (window->objectName() == name)
                return window;
            if (QObject *found = window->findChild<QObject *>(name))
                return found;
        }
        return nullptr;
    }

private slots:
    void init()
    {
        home.emplace();
        boxes.Install();
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->sbtnHexTool->click();
        QVERIFY(form->HexTool());
        QVERIFY(QTest::qWaitForWindowExposed(form->HexTool()));
    }
    void cleanup()
    {
        form.reset();
        boxes.Remove();
    }

    void whatIsHeard_data();
    void whatIsHeard();
    void childrenInScreenOrder_data();
    void childrenInScreenOrder();
    void toolPanesReadTopDown();
};

void tst_WindowAccessibility::whatIsHeard_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("spoken");
    // A window is a frame with its title, not a filler.
    QTest::newRow("main window") << "TfrmMain" << QAccessible::Window << "Wirevane";
    QTest::newRow("tool window") << "TfrmHexConversionTool" << QAccessible::Window << "Hex Conversion Tool";
    // Fields by their captions, whatever they hold.
    QTest::newRow("server") << "cboServer" << QAccessible::ComboBox << "Server Name/IP:";
    QTest::newRow("port") << "cboServerPort" << QAccessible::ComboBox << "Port:";
    QTest::newRow("send frequency") << "edtSendFreq" << QAccessible::EditableText << "Send Freq:";
    // Counters with their captions.
    QTest::newRow("packet count") << "lblRecvCount" << QAccessible::StaticText << "Total incoming packets:";
    QTest::newRow("byte count") << "lblRecvBytes" << QAccessible::StaticText << "Total incoming bytes:";
    // Panels are panels: a frame is what AT-SPI calls a window.
    QTest::newRow("send panel") << "panSend" << QAccessible::Pane << "";
    QTest::newRow("receive caption panel") << "panRecvTop" << QAccessible::Pane << "";
    QTest::newRow("receive panel") << "panRecv" << QAccessible::Pane << "";
    QTest::newRow("binary display panel") << "panBinaryDisplay" << QAccessible::Pane << "";
    QTest::newRow("tool button panel") << "panButtons" << QAccessible::Pane << "";
    QTest::newRow("tool splitter") << "Splitter1" << QAccessible::Splitter << "";
    // What was Qt's already stays so.
    QTest::newRow("caption") << "Label5" << QAccessible::StaticText << "Total incoming packets:";
    QTest::newRow("button") << "sbtnConnect" << QAccessible::Button << "Connect";
    QTest::newRow("check box") << "chkLoadAndConvertHex" << QAccessible::CheckBox << "Convert to Hex";
}

void tst_WindowAccessibility::whatIsHeard()
{
    QFETCH(QString, object);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, spoken);
    // Filled as after a connection, so that no field's text stands in for its caption.
    form->cboServer->setEditText(QStringLiteral("127.0.0.1"));
    form->cboServerPort->setEditText(QStringLiteral("41945"));
    form->edtSendFreq->setText(QStringLiteral("1000"));
    form->lblRecvCount->setText(QStringLiteral("12"));

    QObject *found = Find(object);
    QVERIFY2(found, qPrintable(object));
    QAccessibleInterface *face = Face(found);
    QVERIFY(face);
    QCOMPARE(face->role(), role);
    QCOMPARE(Spoken(face), spoken);
}

void tst_WindowAccessibility::childrenInScreenOrder_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<QStringList>("children");
    QTest::addColumn<QList<QAccessible::Role>>("roles");
    using R = QAccessible::Role;
    QTest::newRow("main window") << "TfrmMain"
                                 << QStringList{"panTop", "Label2", "memoSend", "panSend", "panRecvTop", "memoRecv",
                                                "panRecv", "memoLog"}
                                 << QList<R>{QAccessible::Client, QAccessible::StaticText, QAccessible::EditableText,
                                             QAccessible::Pane, QAccessible::Pane, QAccessible::EditableText,
                                             QAccessible::Pane, QAccessible::EditableText};
    QTest::newRow("tool window") << "TfrmHexConversionTool" << QStringList{"Splitter1", "panButtons"}
                                 << QList<R>{QAccessible::Splitter, QAccessible::Pane};
    // The editor stands above the display, the bar between them; the handle
    // before the first pane is never shown and is not listed.
    QTest::newRow("tool splitter") << "Splitter1" << QStringList{"memoHex", "qt_splithandle_", "panBinaryDisplay"}
                                   << QList<R>{QAccessible::EditableText, QAccessible::Separator, QAccessible::Pane};
}

void tst_WindowAccessibility::childrenInScreenOrder()
{
    QFETCH(QString, container);
    QFETCH(QStringList, children);
    QFETCH(QList<QAccessible::Role>, roles);
    QAccessibleInterface *face = Face(Find(container));
    QVERIFY(face);

    QStringList names;
    QList<QAccessible::Role> childRoles;
    int lastTop = INT_MIN;
    for (int i = 0; i < face->childCount(); ++i) {
        QAccessibleInterface *child = face->child(i);
        QVERIFY(child);
        names.append(child->object()->objectName());
        childRoles.append(child->role());
        // Both ways round, as AT-SPI asks for a child's index in its parent.
        QCOMPARE(child->parent(), face);
        QCOMPARE(face->indexOfChild(child), i);
        QVERIFY2(child->rect().top() >= lastTop, qPrintable(names.last()));
        lastTop = child->rect().top();
    }
    QCOMPARE(names, children);
    QCOMPARE(childRoles, roles);
    QCOMPARE(face->indexOfChild(nullptr), -1);
    QVERIFY(!face->child(face->childCount()));
}

void tst_WindowAccessibility::toolPanesReadTopDown()
{
    // The text objects of the tool as a screen reader walks its tree.
    QStringList read;
    const auto walk = [&read](QAccessibleInterface *face, const auto &self) -> void {
        if (face->textInterface())
            read.append(face->text(QAccessible::Name));
        for (int i = 0; i < face->childCount(); ++i)
            self(face->child(i), self);
    };
    walk(Face(form->HexTool()), walk);
    QCOMPARE(read, (QStringList{"Text to Convert", "Binary Display"}));
}

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    tst_WindowAccessibility test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WindowAccessibility.moc"
