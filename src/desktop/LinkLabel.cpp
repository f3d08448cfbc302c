/*
 * Makes a label behave like a link. The constructor sets a blue text colour and a hand cursor.
 * Entering and leaving the label toggle the underline on a copy of the font. Releasing the left
 * button inside the label emits clicked().
 */
#include "desktop/LinkLabel.h"

#include <QMouseEvent>

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xC0));
    setPalette(colours);
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
    setFocusPolicy(Qt::NoFocus);
}

void LinkLabel::enterEvent(QEnterEvent* event) {
    setUnderlined(true);
    QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent* event) {
    setUnderlined(false);
    QLabel::leaveEvent(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // A press dragged outside the label before release does not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
    QLabel::mouseReleaseEvent(event);
}

void LinkLabel::setUnderlined(bool underlined) {
    QFont linkFont = font();
    linkFont.setUnderline(underlined);
    setFont(linkFont);
}
