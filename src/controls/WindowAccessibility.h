#pragma once
// The windows' own widgets as assistive technology sees them, where Qt's
// defaults mislead: a window of a plain QWidget class is a frame with its
// title (Qt makes it a filler), a QFrame inside a window is a panel (Qt
// makes it a frame, which AT-SPI keeps for windows), and a splitter lists
// its panes in the order they stand, each shown handle between them as a
// separator (Qt lists them in the order they were made, handles as unknown).

// Installs the factory of these interfaces. A window calls it before it makes
// its widgets, so that no interface of its own is made without it; a second
// call does nothing, and Qt empties the list with the application object.
void InstallWindowAccessibility();
