/*
 * Builds the shared frame for record editors: a narrow, headerless list of page titles beside a
 * stacked widget, with OK and Cancel below. addPage appends to both in the same order, so a
 * title's row index is also its page's stack index, and the selection handler relies on that. OK
 * goes through accept, which closes the dialog only when the subclass's validate succeeds.
 */
#include "desktop/RecordDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/Version.h"

RecordDialog::RecordDialog(const QString& title, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      pages_(new QTreeWidget),
      stack_(new QStackedWidget) {
    setWindowTitle(title);
    pages_->setHeaderHidden(true);
    pages_->setRootIsDecorated(false);
    pages_->setFixedWidth(110);
    pages_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A null item arrives when the current item is cleared; the stack then keeps showing its page.
    connect(pages_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item) stack_->setCurrentIndex(pages_->indexOfTopLevelItem(item));
    });

    auto* buttons = new QDialogButtonBox;
    buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &RecordDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &RecordDialog::reject);

    auto* body = new QHBoxLayout;
    body->addWidget(pages_);
    body->addWidget(stack_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addWidget(buttons);
}

bool RecordDialog::showPage(const QString& title) {
    for (int i = 0; i < pages_->topLevelItemCount(); ++i) {
        // The title must match exactly, case included, and the first match wins.
        if (pages_->topLevelItem(i)->text(0) == title) {
            pages_->setCurrentItem(pages_->topLevelItem(i));
            return true;
        }
    }
    return false;
}

void RecordDialog::accept() {
    if (validate()) QDialog::accept();
}

void RecordDialog::addPage(const QString& title, QWidget* page) {
    stack_->addWidget(page);
    auto* item = new QTreeWidgetItem(pages_, QStringList{title});
    // The first page added becomes current, so the dialog never opens with no page selected.
    if (pages_->topLevelItemCount() == 1) pages_->setCurrentItem(item);
}

void RecordDialog::warn(const QString& text) {
    // A modal warning captioned with Version::kProduct and parented to this dialog.
    QMessageBox box(QMessageBox::Warning, Version::kProduct, text, QMessageBox::Ok, this);
    box.exec();
}
