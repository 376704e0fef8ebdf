#pragma once
// What a program that a test ran left behind: its exit code and what it
// wrote to standard output and standard error.
#include <QByteArray>

class QProcess;

struct Outcome {
    int exitCode = -1;  // -1: it crashed, or was killed for not ending
    QByteArray out;
    QByteArray err;
};

// Waits up to waitMs for a started program to end (killing it after that)
// and takes what it wrote.
Outcome FinishProgram(QProcess &program, int waitMs);
