/*
 * Builds a fresh menu on each right-click, enabling each entry from the pane's state at that
 * moment. A read-only pane gets only Copy and Select All, and the actions call the view's own
 * slots.
 */
#include "controls/MemoContextMenu.h"

#include "controls/MemoClipboard.h"
#include "controls/MemoView.h"

#include <QContextMenuEvent>
#include <QMenu>

void MemoContextMenu::Exec(QContextMenuEvent *event)
{
    MemoView *view = &m_view;
    // The menu is a local object: exec below blocks until the menu closes, and the menu is
    // destroyed when Exec returns.
    QMenu menu(view);
    const bool editable = !view->ReadOnly();
    const bool selected = view->SelLength() > 0;
    if (editable) {
        QAction *undoAction = menu.addAction(MemoView::tr("&Undo"), view, &MemoView::undo);
        undoAction->setShortcut(QKeySequence::Undo);
        undoAction->setEnabled(view->CanUndo());
        QAction *redoAction = menu.addAction(MemoView::tr("&Redo"), view, &MemoView::redo);
        redoAction->setShortcut(QKeySequence::Redo);
        redoAction->setEnabled(view->CanRedo());
        menu.addSeparator();
        QAction *cutAction = menu.addAction(MemoView::tr("Cu&t"), view, &MemoView::cut);
        cutAction->setShortcut(QKeySequence::Cut);
        cutAction->setEnabled(selected);
    }
    QAction *copyAction = menu.addAction(MemoView::tr("&Copy"), view, &MemoView::copy);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(selected);
    if (editable) {
        QAction *pasteAction = menu.addAction(MemoView::tr("&Paste"), view, &MemoView::paste);
        pasteAction->setShortcut(QKeySequence::Paste);
        // Paste is enabled from the clipboard's text alone, so raw bytes that come without text
        // would leave it disabled.
        pasteAction->setEnabled(CanPaste());
        QAction *deleteAction = menu.addAction(MemoView::tr("Delete"), view, &MemoView::deleteSelection);
        deleteAction->setEnabled(selected);
        menu.addSeparator();
    }
    QAction *allAction = menu.addAction(MemoView::tr("Select &All"), view, &MemoView::selectAll);
    allAction->setShortcut(QKeySequence::SelectAll);
    // An empty pane has nothing to select, so Select All is disabled.
    allAction->setEnabled(view->Length() > 0);
    menu.exec(event->globalPos());
}
