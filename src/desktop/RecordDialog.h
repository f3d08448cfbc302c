#pragma once

#include <QDialog>

class QStackedWidget;
class QTreeWidget;

// A dialog that edits one record: a tree of pages on the left, the selected page on the right,
// "OK" and "Cancel" below. OK runs validate(); a failure keeps the dialog open.
class RecordDialog : public QDialog {
    Q_OBJECT
public:
    explicit RecordDialog(const QString& title, QWidget* parent = nullptr);

    QTreeWidget* pageTree() const { return pages_; }
    QStackedWidget* pageStack() const { return stack_; }
    // Shows the page titled `title`; false when there is none.
    bool showPage(const QString& title);

public slots:
    void accept() override;

protected:
    void addPage(const QString& title, QWidget* page);
    // Checks the fields and writes them into the record; false (after telling the user) keeps the
    // dialog open.
    virtual bool validate() = 0;
    // A validation message: caption "Zunacast", warning icon.
    void warn(const QString& text);

private:
    QTreeWidget* pages_;
    QStackedWidget* stack_;
};
