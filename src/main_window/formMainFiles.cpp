// The main window's buffer file commands: "Hex To Binary", "Save Hex to
// Binary File" and "Load Binary File". Their long part runs as LongWork on a
// worker, so the window goes on painting and receiving meanwhile; a command
// that is cancelled leaves the buffers as they were, and a save that is
// cancelled or fails leaves its file as it was.
#include "main_window/formMain.h"

#include "controls/LongWork.h"
#include "controls/MemoView.h"
#include "main_window/BufferFiles.h"
#include "platform/Dialogs.h"
#include "text/HexBytes.h"

#include <cstring>
#include <memory>

void TfrmMain::sbtnRecvHexToBinClick()
{
    if (LongWork::Busy())
        return;
    const MemoBuffer::Range range = WorkingRange(memoRecv);
    const bool selected = memoRecv->SelLength() >= 1;
    const qint64 length = range.end - range.start;
    struct Converted {
        MemoBuffer::Run text;
        LineBreaks breaks;
    };
    auto converted = std::make_shared<Converted>();
    const MemoBuffer::Run hex = memoRecv->Model().Part(range.start, length);
    const LongWork::Outcome outcome = LongWork::Run(
        this, {QStringLiteral("Converting the received hex to binary..."), QStringLiteral("Finding line breaks...")},
        [converted, hex](WorkProgress &progress) {
            // Decoded as the text without its spaces; shown as a
            // zero-terminated text: it ends at the first zero byte.
            progress.Begin(0, hex.Length());
            converted->text = HexToBytes(hex, {0, hex.Length()}, true, progress).UpToZero(progress);
            progress.Begin(1, converted->text.Length());
            converted->breaks = FindLineBreaks(converted->text, 0, converted->text.Length(), &progress);
        });
    if (outcome == LongWork::Outcome::Cancelled)
        return;
    if (selected) {
        memoRecv->SetSel(range.start, length);
        memoRecv->SetSelText(std::move(converted->text), &converted->breaks);
    } else if (memoRecv->Length() == length) {
        memoRecv->SetText(std::move(converted->text), &converted->breaks);
    } else {
        // Hex that arrived meanwhile follows the characters.
        memoRecv->SetSel(0, length);
        memoRecv->SetSelText(std::move(converted->text), &converted->breaks);
        memoRecv->SetSel(0, 0);
    }
}

void TfrmMain::sbtnSaveHexToBinFileClick()
{
    if (LongWork::Busy())
        return;
    const qint64 length = memoRecv->SelLength() >= 1 ? memoRecv->SelLength() : memoRecv->Length();
    if (length == 0) {
        MessageBox(this, QStringLiteral("No data to save, size is 0"), QStringLiteral("Warning"), MB_OK | MB_TASKMODAL);
        return;
    }
    if (!dlgSaveFile.Execute(this))
        return;

    // Data received while the dialog was open is part of what is saved; what
    // arrives while the file is written is not.
    const MemoBuffer::Range range = WorkingRange(memoRecv);
    const MemoBuffer::Run hex = memoRecv->Model().Part(range.start, range.end - range.start);
    const QString path = dlgSaveFile.FileName;
    auto target = std::make_shared<SaveTarget>();
    const LongWork::Outcome outcome =
        LongWork::Run(this,
                      {QStringLiteral("Opening \"%1\"...").arg(path), QStringLiteral("Decoding the received hex..."),
                       QStringLiteral("Writing \"%1\"...").arg(path)},
                      [target, path, hex](WorkProgress &progress) { SaveHexAsBytes(*target, path, hex, progress); });
    if (outcome == LongWork::Outcome::Cancelled)
        return;
    // A disk that fills up must not leave a short file that looks complete.
    if (target->opened && target->error != 0)
        MessageBox(this,
                   QStringLiteral("The file \"%1\" could not be written completely: %2")
                       .arg(path, QString::fromLocal8Bit(std::strerror(target->error))),
                   QStringLiteral("Warning"), MB_OK | MB_TASKMODAL);
}

void TfrmMain::sbtnLoadBinToHexClick()
{
    if (LongWork::Busy())
        return;
    if (!dlgOpenFile.Execute(this))
        return;
    const QString path = dlgOpenFile.FileName;
    const bool bConvert = chkLoadAndConvertHex->isChecked();
    auto loaded = std::make_shared<LoadedText>();
    const LongWork::Outcome outcome =
        LongWork::Run(this, {QStringLiteral("Loading \"%1\"...").arg(path), QStringLiteral("Finding line breaks...")},
                      [loaded, path, bConvert](WorkProgress &progress) { *loaded = ReadTextFile(path, bConvert, progress); });
    if (outcome == LongWork::Outcome::Cancelled || !loaded->opened)
        return;
    if (!loaded->refusal.isEmpty()) {
        MessageBox(this, QStringLiteral("The file \"%1\" was not loaded: %2").arg(path, loaded->refusal),
                   QStringLiteral("Warning"), MB_OK | MB_TASKMODAL);
        return;
    }
    if (!bConvert && MessageBox(this, QStringLiteral("Load binary file without translating to HEX?"),
                                QStringLiteral("Question"), MB_YESNO | MB_TASKMODAL) == IDNO)
        return;
    memoSend->SetText(std::move(loaded->text), &loaded->breaks);
}
