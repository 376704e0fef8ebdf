#pragma once
// Work that can take long (reading, writing or converting a big text) runs on
// a worker thread while the window goes on painting, receiving and answering.
// Work that lasts longer than half a second shows a window-modal progress
// dialog: what is being done, how many bytes of the total are done, and
// Cancel, which Escape presses. One such work at a time: commands that arrive
// meanwhile ask Busy() and wait or are skipped.
#include "text/WorkProgress.h"

#include <QStringList>

#include <functional>

class QWidget;

class LongWork {
public:
    enum class Outcome { Done, Cancelled };

    // Runs work(progress) on a worker and returns when it has ended; the
    // window takes no input meanwhile. The work looks at
    // progress.Cancelled() itself, also before it starts. The dialog shows
    // steps[progress.Step()]. An exception of the work is thrown here. Once
    // the work has committed (progress.Commit()), Cancel is no longer taken
    // and the work is waited for. Cancelled: the work was told to stop and
    // stopped within a quarter of a second or, held in the system (an open
    // that hangs), is left to end on its own: the work must own all that it
    // touches.
    static Outcome Run(QWidget *window, const QStringList &steps, std::function<void(WorkProgress &)> work);
    static bool Busy();
    // The window whose work is under way, or null.
    static QWidget *Window();
    // Cancels the work under way, if any.
    static void CancelCurrent();
};

namespace long_work_seam {
constexpr qint64 kAtStart = 0;
constexpr qint64 kAtEnd = -2;
// The next work is cancelled before it starts (kAtStart), once `done` units
// of a step are done, or after it has ended but before Run returns (kAtEnd);
// -1 cancels nothing. Good for one Run.
void CancelNextAt(qint64 done);
// Each unit of progress of the next work takes at least this long, so that
// a test can act while it runs.
void SlowNextTo(int microsecondsPerUnit);
// How long work runs before the dialog shows (500 ms).
void SetDialogDelay(int ms);
// Workers whose work has not ended yet, those left behind included: once it
// is 0, no work holds anything it was handed.
int Running();
}
