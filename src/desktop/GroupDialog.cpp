/*
 * Edits a group through a two-page record dialog. The constructor fills a name field and a
 * "disabled" check box from the group and adds a general page built on the same group. validate()
 * checks the typed name, then writes the name, the disabled flag and the general page's fields
 * into the group. Within this file the group is changed only after the checks pass.
 */
#include "desktop/GroupDialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "core/Utilities.h"
#include "desktop/AccountGeneralPage.h"
#include "desktop/Text.h"
#include "security/UserManager.h"

GroupDialog::GroupDialog(Group& group, bool isNew, QWidget* parent)
    : RecordDialog(isNew ? "Add group" : "Edit group", parent),
      group_(group),
      name_(new QLineEdit(displayText(group.name()))),
      disabled_(new QCheckBox("Group is disabled")),
      general_(new AccountGeneralPage(group)) {
    disabled_->setChecked(group.disabled());
    auto* setup = new QWidget;
    auto* form = new QFormLayout;
    form->addRow("Name", name_);
    form->addRow("", disabled_);
    auto* layout = new QVBoxLayout(setup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(form);
    layout->addStretch();
    addPage("Setup", setup);
    addPage("General", general_);
    resize(520, 340);
}

bool GroupDialog::validate() {
    const std::string name = name_->text().toStdString();
    if (name.empty()) {
        warn("Group name is not valid");
        return false;
    }
    UserManager* users = UserManager::instance();
    // The duplicate check is skipped when the new name equals the current one ignoring case, so
    // renaming "Admins" to "admins" is allowed. It is also skipped when no user manager exists.
    if (!equalsIgnoringCase(name, group_.name()) && users && users->findGroupByName(name)) {
        warn("Group already exists");
        return false;
    }
    // The setters run only on a real change. This compare is case-sensitive, so a rename that only
    // changes case is still stored.
    if (name != group_.name()) group_.setName(name);
    if (disabled_->isChecked() != group_.disabled()) group_.setDisabled(disabled_->isChecked());
    general_->write(group_);
    return true;
}
