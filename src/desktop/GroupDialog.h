/*
 * Declares a dialog that holds a reference to the group it edits, so the group must outlive the
 * dialog, and exposes its name field, its disabled box and its general page.
 */
#pragma once

#include "desktop/RecordDialog.h"
#include "security/Group.h"

class AccountGeneralPage;
class QCheckBox;
class QLineEdit;

// "Add group" / "Edit group": pages "Setup" (name, disabled) and "General".
class GroupDialog : public RecordDialog {
    Q_OBJECT
public:
    GroupDialog(Group& group, bool isNew, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QCheckBox* disabledBox() const { return disabled_; }
    AccountGeneralPage* generalPage() const { return general_; }

protected:
    bool validate() override;

private:
    Group& group_;
    QLineEdit* name_;
    QCheckBox* disabled_;
    AccountGeneralPage* general_;
};
