/*
 * Builds the modal About box: the application icon at 48 pixels on the left, and on the right the
 * bold product name and version, a one-line description and a clickable link that opens the given
 * address in the desktop's browser. A right-aligned Close button accepts the dialog, and the
 * layout fixes the window to its natural size.
 */
#include "desktop/AboutDialog.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/Artwork.h"
#include "desktop/LinkLabel.h"
#include "core/Version.h"

// The window flags leave out the context-help button, so the title bar shows only the system menu
// and close.
AboutDialog::AboutDialog(const QString& websiteUrl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      link_(new LinkLabel(websiteUrl)) {
    setWindowTitle(QString("About ") + Version::kProduct);

    auto* icon = new QLabel;
    icon->setPixmap(Artwork::applicationIcon().pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);

    // Number and milestone are joined with no space between them, so the milestone text must carry
    // its own separator if it needs one.
    auto* title = new QLabel(QString("%1 %2%3").arg(Version::kProduct, Version::kNumber, Version::kMilestone));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);

    auto* description = new QLabel("A personal media server: publish your folders and\nstream them in a web browser.");
    // The URL is captured by value, so the lambda does not depend on the constructor's reference
    // argument after it returns.
    connect(link_, &LinkLabel::clicked, this, [websiteUrl] { QDesktopServices::openUrl(QUrl(websiteUrl)); });

    auto* text = new QVBoxLayout;
    text->addWidget(title);
    text->addWidget(description);
    text->addWidget(link_);
    text->addStretch();

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addSpacing(8);
    top->addLayout(text, 1);

    auto* close = new QPushButton("Close");
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    // SetFixedSize pins the dialog to the layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
