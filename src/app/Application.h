#pragma once
// The application object: the message loop, the main form, the real message
// boxes and file dialogs, and the default handling of exceptions that leave an
// event handler.
#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <exception>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int &argc, char **argv);

    // Installs the real message boxes.
    void Initialize();
    void SetMainForm(QWidget *form);
    QWidget *MainForm() const { return m_mainForm; }
    // Shows the main form and runs the loop until it is closed.
    void Run();

    // An error box with the exception's message; the program goes on.
    void ShowException(const std::exception &error);

    bool notify(QObject *receiver, QEvent *event) override;

    static TApplication *Instance();

private:
    QPointer<QWidget> m_mainForm;
};

// The real boxes: application-modal, no icon unless the flags ask for one.
void InstallWidgetMessageBoxes();
