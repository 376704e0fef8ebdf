#pragma once
// The main window connected to a loopback peer, as an operator connects it.
// Header only: the support library sits below the windows, and only tests
// that link the main window include this.
#include "main_window/formMain.h"
#include "support/LoopbackPeer.h"

// The peer's end of the session, or null.
inline QTcpSocket *OpenSession(LoopbackPeer &peer, TfrmMain &form)
{
    form.cboServer->setEditText(QStringLiteral("127.0.0.1"));
    form.cboServerPort->setEditText(QString::number(peer.Port()));
    form.sbtnConnect->click();
    return peer.Accept();
}
