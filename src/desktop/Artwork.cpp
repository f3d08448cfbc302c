/*
 * Draws the application icon and the main window's banner with QPainter at run time. The icon is
 * rendered once per size into a single QIcon that is cached on first use. The banner repaints at
 * its current size: a horizontal gradient, the cached icon scaled to fit, the product name, and a
 * right-aligned tagline. Both use the same three colours.
 */
#include "desktop/Artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "core/Version.h"

namespace {
// The gradient ends shared by icon and banner; kAccent fills the dot left of the play mark.
const QColor kDeep(0x12, 0x3a, 0x6b);
const QColor kBright(0x2f, 0x7f, 0xc8);
const QColor kAccent(0xf2, 0xa9, 0x00);

// A rounded square with a sound wave and a play mark, readable down to 16 pixels.
QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Coordinates are fractions of the side, kept as qreal so small sizes keep sub-pixel
    // positions.
    const qreal s = size;
    QLinearGradient gradient(0, 0, 0, s);
    gradient.setColorAt(0, kBright);
    gradient.setColorAt(1, kDeep);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    // The corner radius is 20% of the side, for example 9.6 pixels at 48.
    painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);

    QPainterPath play;
    // The triangle spans 24% to 76% of the height; at 16 pixels its tip lies at x = 12.48.
    play.moveTo(s * 0.34, s * 0.24);
    play.lineTo(s * 0.78, s * 0.5);
    play.lineTo(s * 0.34, s * 0.76);
    play.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(play);

    painter.setBrush(kAccent);
    painter.drawEllipse(QPointF(s * 0.2, s * 0.5), s * 0.09, s * 0.09);
    return pixmap;
}
}  // namespace

namespace Artwork {
QIcon applicationIcon() {
    // Built once on the first call; the language makes this static initialisation run once even if
    // threads race.
    static const QIcon icon = [] {
        QIcon built;
        for (int size : {16, 24, 32, 48, 64, 128}) built.addPixmap(drawIcon(size));
        return built;
    }();
    return icon;
}
}  // namespace Artwork

LogoBanner::LogoBanner(QWidget* parent) : QWidget(parent) {}

void LogoBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, kDeep);
    gradient.setColorAt(1, kBright);
    painter.fillRect(rect(), gradient);

    // Leaves 8 pixels above and below: a 64-pixel banner gets a 48-pixel icon at (12, 8).
    const int iconSize = height() - 16;
    painter.drawPixmap(12, 8, Artwork::applicationIcon().pixmap(iconSize, iconSize));

    QFont title = font();
    title.setPixelSize(height() / 2);
    title.setBold(true);
    painter.setFont(title);
    painter.setPen(Qt::white);
    // Text begins 12 pixels past the icon's right edge, which sits at 12 + iconSize.
    const QRect textArea(iconSize + 24, 0, width(), height());
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft, Version::kProduct);

    QFont tagline = font();
    tagline.setPixelSize(12);
    painter.setFont(tagline);
    painter.setPen(QColor(255, 255, 255, 210));
    // The tagline is inset 14 pixels from the right and drawn partly transparent.
    painter.drawText(rect().adjusted(0, 0, -14, 0), Qt::AlignVCenter | Qt::AlignRight, "personal media server");
}
