/*
 * Shows a fixed-size modal box while a blocking sequence runs on the caller's thread. The box has
 * one centred label, and each progress message replaces its text. When the sequence ends, the box
 * is hidden and the sequence's return value is handed back.
 */
#include "desktop/ProgressDialog.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

ProgressDialog::ProgressDialog(const QString& title, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), text_(new QLabel(this)) {
    setWindowTitle(title);
    setModal(true);
    setFixedSize(320, 72);
    text_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
}

int ProgressDialog::run(int (*sequence)(ProgressCallback, void*)) {
    show();
    // Lets the dialog paint once before the sequence takes over the thread.
    QApplication::processEvents();
    const int result = sequence(&ProgressDialog::report, this);
    hide();
    return result;
}

QString ProgressDialog::message() const { return text_->text(); }

void ProgressDialog::report(void* context, const std::string& message) {
    auto* dialog = static_cast<ProgressDialog*>(context);
    dialog->text_->setText(QString::fromLatin1(message.c_str()));
    // The sequence holds the window thread: let the dialog paint its new line.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
