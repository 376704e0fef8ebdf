#pragma once
#include <QFont>
#include <QStringList>

// The face the windows were designed with where it is installed, else the
// closest face of the same kind at the same pixel size. The Liberation faces
// keep the widths of the usual Windows faces, so captions fit their controls.
inline QFont FaceOrClosest(const QString &face, int pixelSize, QFont::StyleHint hint, bool bold = false)
{
    QFont font(face);
    const bool fixed = hint == QFont::TypeWriter;
    font.setFamilies({face, fixed ? QStringLiteral("Liberation Mono") : QStringLiteral("Liberation Sans"),
                      fixed ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans")});
    font.setStyleHint(hint);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setFixedPitch(fixed);
    return font;
}
