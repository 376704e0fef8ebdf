#include "controls/LongWork.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLocale>
#include <QPointer>
#include <QProgressDialog>
#include <QList>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <thread>

namespace {

constexpr int kPollMs = 20;
// A cancelled work that has not stopped by then is held in the system.
constexpr qint64 kAbandonMs = 200;

struct Job {
    Job() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Job()
    {
        if (wake >= 0)
            ::close(wake);
    }
    QWidget *window = nullptr;
    WorkProgress progress;
    std::function<void(WorkProgress &)> work;
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    // Written when the work ends, so that the window learns of it at once;
    // it lives as long as the job, whoever lets go of it last.
    const int wake;
};

Job *g_current = nullptr;
int g_dialogDelayMs = 500;
qint64 g_cancelAt = -1;
int g_paceUs = 0;
std::atomic<int> g_running{0};

// The window takes no input from the moment its work starts, as it takes
// none once the window-modal dialog shows: a key that an editor showed
// before the dialog came would be lost when the work's result replaces its
// text. The dialog itself, a window of its own, is not blocked, nor is
// anything else the window does (painting, receiving, closing).
class InputBlock : public QObject {
public:
    explicit InputBlock(QWidget *window)
    {
        // What the dialog blocks: its parent window and the windows above it.
        for (QWidget *w = window; w; w = w->window()->parentWidget())
            m_blocked.append(w->window());
        if (!m_blocked.isEmpty())
            qApp->installEventFilter(this);
    }
    ~InputBlock() override
    {
        if (!m_blocked.isEmpty())
            qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            if (watched->isWidgetType())
                return m_blocked.contains(static_cast<QWidget *>(watched)->window());
            return false;
        default:
            return false;
        }
    }

private:
    QList<QWidget *> m_blocked;
};

QString Amount(qint64 done, qint64 total)
{
    const QLocale locale;
    if (total < 0)
        return QStringLiteral("%1 bytes").arg(locale.toString(done));
    return QStringLiteral("%1 of %2 bytes").arg(locale.toString(done), locale.toString(total));
}

}  // namespace

void long_work_seam::CancelNextAt(qint64 done)
{
    g_cancelAt = done;
}

void long_work_seam::SlowNextTo(int microsecondsPerUnit)
{
    g_paceUs = microsecondsPerUnit;
}

void long_work_seam::SetDialogDelay(int ms)
{
    g_dialogDelayMs = ms;
}

int long_work_seam::Running()
{
    return g_running.load();
}

bool LongWork::Busy()
{
    return g_current != nullptr;
}

QWidget *LongWork::Window()
{
    return g_current ? g_current->window : nullptr;
}

void LongWork::CancelCurrent()
{
    if (g_current)
        g_current->progress.Cancel();
}

LongWork::Outcome LongWork::Run(QWidget *window, const QStringList &steps, std::function<void(WorkProgress &)> work)
{
    auto job = std::make_shared<Job>();
    job->window = window;
    job->work = std::move(work);
    const qint64 cancelAt = std::exchange(g_cancelAt, -1);
    if (cancelAt == long_work_seam::kAtStart)
        job->progress.Cancel();
    else if (cancelAt > 0)
        job->progress.CancelAt(cancelAt);
    job->progress.SlowTo(std::exchange(g_paceUs, 0));
    const InputBlock block(window);

    g_running.fetch_add(1);
    std::thread worker([job] {
        // Cancelled before it starts, the work still runs: it looks at the
        // cancel itself and cleans up after itself.
        try {
            job->work(job->progress);
        } catch (...) {
            job->error = std::current_exception();
        }
        // What the work holds goes with it, here, even when it was left behind.
        job->work = nullptr;
        g_running.fetch_sub(1);
        job->finished.store(true, std::memory_order_release);
        const quint64 one = 1;
        if (job->wake >= 0 && ::write(job->wake, &one, sizeof one) < 0) {
            // The window's poll sees the end all the same, a little later.
        }
    });

    Job *const outer = std::exchange(g_current, job.get());
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    qint64 cancelledAt = -1;
    bool abandoned = false;
    QPointer<QProgressDialog> dialog;
    const auto cancel = [&] {
        job->progress.Cancel();
    };
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (job->finished.load(std::memory_order_acquire)) {
            loop.quit();
            return;
        }
        if (job->progress.Cancelled()) {
            if (cancelledAt < 0)
                cancelledAt = clock.elapsed();
            else if (clock.elapsed() - cancelledAt >= kAbandonMs) {
                abandoned = true;
                loop.quit();
                return;
            }
        }
        if (!dialog && clock.elapsed() >= g_dialogDelayMs && window) {
            dialog = new QProgressDialog(window);
            dialog->setObjectName(QStringLiteral("dlgLongWork"));
            dialog->setWindowTitle(window->window()->windowTitle());
            dialog->setWindowModality(Qt::WindowModal);
            dialog->setAutoReset(false);
            dialog->setAutoClose(false);
            dialog->setMinimumDuration(0);
            dialog->setCancelButtonText(QStringLiteral("Cancel"));
            QObject::connect(dialog, &QProgressDialog::canceled, &loop, cancel);
            QObject::connect(dialog, &QDialog::rejected, &loop, cancel);
            dialog->show();
        }
        if (dialog) {
            const int step = job->progress.Step();
            const qint64 total = job->progress.Total();
            const qint64 done = job->progress.Done();
            dialog->setLabelText(steps.value(step) + QLatin1Char('\n') + Amount(done, total));
            if (total > 0) {
                dialog->setRange(0, 1000);
                dialog->setValue(int(std::min<qint64>(1000, done * 1000 / total)));
            } else {
                dialog->setRange(0, 0);
            }
        }
    });
    poll.start(kPollMs);
    std::unique_ptr<QSocketNotifier> ended;
    if (job->wake >= 0) {
        ended = std::make_unique<QSocketNotifier>(job->wake, QSocketNotifier::Read);
        QObject::connect(ended.get(), &QSocketNotifier::activated, &loop, [&] {
            ended->setEnabled(false);
            loop.quit();
        });
    }
    while (!job->finished.load(std::memory_order_acquire) && !abandoned) {
        // Only the application's end leaves exec without a reason of ours.
        if (loop.exec() < 0) {
            job->progress.Cancel();
            abandoned = !job->finished.load(std::memory_order_acquire);
        }
    }
    poll.stop();
    delete dialog;
    g_current = outer;

    if (abandoned) {
        worker.detach();
        return Outcome::Cancelled;
    }
    worker.join();
    if (cancelAt == long_work_seam::kAtEnd)
        job->progress.Cancel();
    if (job->progress.Cancelled())
        return Outcome::Cancelled;
    if (job->error)
        std::rethrow_exception(job->error);
    return Outcome::Done;
}
