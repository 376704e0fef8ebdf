#include "controls/MemoPainter.h"

#include "controls/MemoGeometry.h"
#include "controls/MemoView.h"
#include "text/ByteText.h"
#include "text/ReceivedStore.h"

#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The standard abbreviations of the C0 and C1 control codes and DEL. No font
// of a stock desktop need have the Control Pictures block, so the pane draws
// these names itself and a byte reads as what it is, not as an empty box.
const char *ControlName(uchar byte)
{
    static const char *const c0[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                       "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                       "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    static const char *const c1[32] = {"PAD", "HOP", "BPH", "NBH", "IND", "NEL", "SSA", "ESA", "HTS", "HTJ", "VTS",
                                       "PLD", "PLU", "RI",  "SS2", "SS3", "DCS", "PU1", "PU2", "STS", "CCH", "MW",
                                       "SPA", "EPA", "SOS", "SGC", "SCI", "CSI", "ST",  "OSC", "PM",  "APC"};
    if (byte < 0x20)
        return c0[byte];
    if (byte >= 0x80 && byte < 0xA0)
        return c1[byte - 0x80];
    return "DEL";
}

// The name of a control byte as outlines that fill a cell of w x h pixels:
// two rows, the first half of the letters above the rest, each row stretched
// to the cell's width, clear of the cell's top and bottom pixel rows.
QPainterPath ControlPicture(const QFont &font, uchar byte, qreal w, qreal h)
{
    // A narrow sans face keeps its letters apart when they are this small.
    QFont outlines(font);
    outlines.setFamilies({QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Liberation Sans"), font.family()});
    outlines.setPixelSize(64);
    outlines.setBold(true);
    const QFontMetricsF metrics(outlines);
    const QByteArray name = ControlName(byte);
    const qsizetype upper = (name.size() + 1) / 2;
    const QString rows[2] = {QString::fromLatin1(name.left(upper)), QString::fromLatin1(name.mid(upper))};
    const qreal margin = 1, gap = std::max<qreal>(1, h / 16);
    const qreal rowHeight = std::max<qreal>(1, (h - 2 * margin - gap) / 2);
    const qreal sy = rowHeight / std::max<qreal>(1, metrics.capHeight());
    QPainterPath picture;
    for (int r = 0; r < 2; ++r) {
        QPainterPath row;
        row.addText(0, 0, outlines, rows[r]);
        // As wide as its letters, a letter as wide as one of the upper row,
        // half a pixel clear of either side so that names do not run together.
        const qreal advance = metrics.horizontalAdvance(rows[r]);
        const qreal width = std::max<qreal>(1, w - 1) * qreal(rows[r].size()) / qreal(upper);
        const qreal sx = width / std::max<qreal>(1, advance);
        QTransform place;
        place.translate((w - advance * sx) / 2, margin + rowHeight * (r + 1) + gap * r);
        place.scale(sx, sy);
        picture.addPath(place.map(row));
    }
    return picture;
}

// The pictures of one pane's font, row height and pixel ratio, each byte's
// rendered once per colour, room and quarter-pixel offset: filling its
// outlines anew for each byte of each frame costs some twenty times what
// letters cost, a picture drawn from an image about what a letter does.
class ControlPictures {
public:
    static ControlPictures &For(const QFont &font, int rowHeight, qreal pixelRatio)
    {
        static QHash<QString, ControlPictures> panes;
        const QString key = font.key() + QLatin1Char('|') + QString::number(rowHeight) + QLatin1Char('|') +
                            QString::number(pixelRatio);
        auto found = panes.find(key);
        if (found == panes.end()) {
            // Fonts and sizes change rarely; a bound keeps it small anyway.
            if (panes.size() >= 16)
                panes.clear();
            found = panes.insert(key, ControlPictures(font, rowHeight, pixelRatio));
        }
        return *found;
    }

    // Draws the byte's picture in [x, x + width) of the row at y.
    void Draw(QPainter &painter, uchar byte, qreal x, qreal width, int y, const QColor &color)
    {
        qreal left = std::floor(x);
        int quarters = int(std::lround((x - left) * 4));
        if (quarters == 4) {
            left += 1;
            quarters = 0;
        }
        const quint64 key = quint64(byte) | quint64(quarters) << 8 | quint64(color.rgba()) << 10 |
                            quint64(std::lround(width * 64) & 0x3FFFFF) << 42;
        auto found = m_images.find(key);
        if (found == m_images.end()) {
            if (m_images.size() >= 4096)
                m_images.clear();
            found = m_images.insert(key, Render(byte, quarters / 4.0, width, color));
        }
        painter.drawPixmap(QPointF(left, y), *found);
    }

private:
    ControlPictures(const QFont &font, int rowHeight, qreal pixelRatio)
        : m_font(font), m_rowHeight(rowHeight), m_pixelRatio(pixelRatio)
    {
    }

    QPixmap Render(uchar byte, qreal offset, qreal width, const QColor &color) const
    {
        const QSize size(int(std::ceil(offset + width)) + 1, m_rowHeight);
        QImage image(size * m_pixelRatio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(m_pixelRatio);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(offset, 0);
        painter.fillPath(ControlPicture(m_font, byte, width, m_rowHeight), color);
        painter.end();
        return QPixmap::fromImage(std::move(image));
    }

    QFont m_font;
    int m_rowHeight;
    qreal m_pixelRatio;
    QHash<quint64, QPixmap> m_images;
};

}  // namespace

void PaintMemoRows(QPainter &painter, const MemoView &view, const MemoGeometry &geometry,
                   std::optional<MemoBuffer::RowCol> caret)
{
    const MemoBuffer &text = view.Model();
    painter.setFont(geometry.Font());
    const QPalette &colors = view.palette();
    const QColor textColor = colors.color(QPalette::Text);
    const QColor selectedColor = colors.color(QPalette::HighlightedText);
    const QColor highlight = colors.color(QPalette::Highlight);

    const bool cells = !geometry.Proportional();
    const bool wrap = view.WordWrap();
    const qreal cellWidth = geometry.CellWidth();
    const int rowHeight = geometry.RowHeight();
    const MemoBuffer::Advances &advances = geometry.Advances();
    const QWidget *viewport = view.viewport();
    const qint64 left = view.LeftColumn();
    const qreal leftPixels = cells ? 0 : geometry.LeftPixels();
    const qint64 shownColumns = qint64(std::ceil(viewport->width() / cellWidth)) + 1;
    const qint64 top = view.TopRow();
    const qint64 rows = text.Rows();
    const qint64 bottom = std::min(rows, top + viewport->height() / rowHeight + 1);
    const qint64 selStart = view.SelStart();
    const qint64 selEnd = selStart + view.SelLength();

    ControlPictures &pictures = ControlPictures::For(geometry.Font(), rowHeight, painter.device()->devicePixelRatioF());
    QByteArray bytes;
    QString glyphs;
    std::vector<qreal> xs;
    for (qint64 row = top; row < bottom; ++row) {
        const MemoBuffer::Row shownRow = text.RowAt(row);
        const qint64 line = shownRow.line;
        const qint64 lineStart = text.LineStart(line);
        const qint64 length = text.LineLength(line);
        qint64 begin = shownRow.start;
        qint64 count = shownRow.length;
        if (cells && !wrap) {
            begin += left;
            count = std::clamp<qint64>(length - left, 0, shownColumns);
        }
        const int y = int(row - top) * rowHeight;

        bytes.resize(count);
        try {
            text.Read(begin, count, bytes.data());
        } catch (const StoreReadError &failure) {
            // No bytes made up in place of the capture's: the row says why it shows none.
            painter.setPen(colors.color(QPalette::PlaceholderText));
            painter.drawText(QPointF(0, y + geometry.Ascent()), QString::fromLatin1(failure.what()));
            continue;
        }
        glyphs.resize(count);
        xs.resize(size_t(count) + 1);
        qint64 x = 0;
        for (qint64 i = 0; i < count; ++i) {
            glyphs[i] = ByteGlyph(uchar(bytes[i]));
            xs[size_t(i)] = cells ? qreal(i) * cellWidth : qreal(x) / MemoGeometry::kUnit - leftPixels;
            x += advances[uchar(bytes[i])];
        }
        xs[size_t(count)] = cells ? qreal(count) * cellWidth : qreal(x) / MemoGeometry::kUnit - leftPixels;
        const qreal endX = xs[size_t(count)];

        const qint64 from = std::max(selStart, begin);
        const qint64 to = std::min(selEnd, begin + count);
        if (from < to)
            painter.fillRect(QRectF(xs[size_t(from - begin)], y, xs[size_t(to - begin)] - xs[size_t(from - begin)], rowHeight),
                             highlight);
        // A selected line break shows as one highlighted cell after the line.
        const bool lastRowOfLine = begin + count == lineStart + length;
        const bool fullRow = cells ? count >= text.Columns() && text.Columns() > 0 : false;
        if (lastRowOfLine && line + 1 < text.Lines() && selStart <= lineStart + length &&
            selEnd >= lineStart + length + 2 && (!fullRow || length == 0))
            painter.fillRect(QRectF(endX, y, cellWidth, rowHeight), highlight);

        // Runs of one colour are drawn in one call; a control byte is drawn
        // as its name, alone in the room that its byte takes.
        const int baseline = y + geometry.Ascent();
        qint64 i = 0;
        while (i < count) {
            const bool selected = begin + i >= selStart && begin + i < selEnd;
            const QColor &color = selected ? selectedColor : textColor;
            if (IsControlCode(uchar(bytes[i]))) {
                pictures.Draw(painter, uchar(bytes[i]), xs[size_t(i)], xs[size_t(i) + 1] - xs[size_t(i)], y, color);
                ++i;
                continue;
            }
            qint64 j = i + 1;
            while (j < count && !IsControlCode(uchar(bytes[j])) &&
                   (begin + j >= selStart && begin + j < selEnd) == selected)
                ++j;
            painter.setPen(color);
            painter.drawText(QPointF(xs[size_t(i)], baseline), glyphs.mid(i, j - i));
            i = j;
        }
    }

    if (caret && caret->row >= top && caret->row < bottom)
        painter.fillRect(QRectF(geometry.XOf(caret->row, caret->col), (caret->row - top) * rowHeight, 1, rowHeight),
                         textColor);
}

void PaintFocusMark(QPainter &painter, const QRect &rect, int width, const QColor &color)
{
    const int w = std::min({width, rect.width() / 2, rect.height() / 2});
    if (w <= 0)
        return;
    painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), w), color);
    painter.fillRect(QRect(rect.left(), rect.bottom() - w + 1, rect.width(), w), color);
    painter.fillRect(QRect(rect.left(), rect.top() + w, w, rect.height() - 2 * w), color);
    painter.fillRect(QRect(rect.right() - w + 1, rect.top() + w, w, rect.height() - 2 * w), color);
}
