#pragma once
#include <QFont>

// The face the windows were designed with where it is installed, else the
// closest face of the same kind at the same pixel size.
inline QFont FaceOrClosest(const QString &face, int pixelSize, QFont::StyleHint hint, bool bold = false)
{
    QFont font(face);
    font.setStyleHint(hint);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    if (hint == QFont::TypeWriter)
        font.setFixedPitch(true);
    return font;
}
