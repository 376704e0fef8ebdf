#pragma once
// What a benchmark's main window lives in: settings in a temporary folder of
// its own, and message boxes printed instead of shown (a question answered
// Yes), for as long as this lives. Made after the application object.
#include "platform/Dialogs.h"

#include <QString>
#include <QTemporaryDir>

#include <cstdio>

class BenchHome {
public:
    // Boxes with the caption `silent` are answered without a word: the
    // benchmark's own questions.
    explicit BenchHome(const QString &silent = QString())
    {
        qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
        SetMessageBoxHandler([silent](QObject *, const QString &text, const QString &caption, unsigned flags) {
            if (silent.isEmpty() || caption != silent)
                std::fprintf(stderr, "message box \"%s\": %s\n", qPrintable(caption), qPrintable(text));
            return (flags & MB_YESNO) ? IDYES : IDOK;
        });
    }
    ~BenchHome() { SetMessageBoxHandler(nullptr); }
    BenchHome(const BenchHome &) = delete;
    BenchHome &operator=(const BenchHome &) = delete;

private:
    QTemporaryDir m_home;
};
