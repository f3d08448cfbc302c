#pragma once

#include <QDialog>
#include <string>

#include "startup/Core.h"

class QLabel;

// The small dialog that shows each step of the core's start-up or clean-up while the sequence runs
// on the window thread. It cannot be cancelled.
class ProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit ProgressDialog(const QString& title, QWidget* parent = nullptr);

    // Shows the dialog, runs `sequence` with this dialog as its progress context, closes the
    // dialog and returns the sequence's result.
    int run(int (*sequence)(ProgressCallback, void*));

    QString message() const;

    // The ProgressCallback: `context` is the dialog.
    static void report(void* context, const std::string& message);

public slots:
    void reject() override {}  // Escape does not cancel a running sequence

private:
    QLabel* text_;
};
