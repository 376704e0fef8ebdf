/*
 * Waits for a started program, killing it when late, and gathers its exit code and output.
 */
#include "support/ProgramOutcome.h"

#include <QProcess>
#include <QtGlobal>

Outcome FinishProgram(QProcess &program, int waitMs)
{
    if (!program.waitForFinished(waitMs)) {
        program.kill();
        program.waitForFinished();
        qWarning("the program did not end");
    }
    Outcome outcome;
    // A kill makes the exit a crash, so it is reported as -1.
    outcome.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    outcome.out = program.readAllStandardOutput();
    outcome.err = program.readAllStandardError();
    return outcome;
}
