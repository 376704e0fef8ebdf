#pragma once
// What a pane shows of the keyboard focus, as it is painted: of the
// pixels along its outer edge, how many are in the highlight colour. For
// tests that link widgets: header only, so the support library stays below them.
#include <QImage>
#include <QPalette>
#include <QWidget>

struct EdgePixels {
    int highlighted = 0;
    int total = 0;
};

inline EdgePixels EdgeInHighlight(QWidget *pane)
{
    const QImage image = pane->grab().toImage();
    const QRgb highlight = pane->palette().color(QPalette::Highlight).rgb();
    EdgePixels edge;
    const auto look = [&](int x, int y) {
        ++edge.total;
        if (image.pixel(x, y) == highlight)
            ++edge.highlighted;
    };
    const int w = image.width(), h = image.height();
    for (int x = 0; x < w; ++x) {
        look(x, 0);
        look(x, h - 1);
    }
    for (int y = 1; y < h - 1; ++y) {
        look(0, y);
        look(w - 1, y);
    }
    return edge;
}
