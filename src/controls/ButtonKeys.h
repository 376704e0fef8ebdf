#pragma once
// A button with the keyboard focus is pressed by Space, as Qt presses it, and
// by Enter as well, as the buttons of a dialog are.
class QAbstractButton;

void PressOnEnter(QAbstractButton *button);
