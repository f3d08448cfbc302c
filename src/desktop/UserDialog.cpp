/*
 * Builds the user editor's pages. The Setup page holds the name, the password, the disabled flag
 * and checkable group rows, each row keeping its group's guid. The event filter clears the
 * password field on focus-in and puts the placeholder back on focus-out, while `textEdited`
 * records only text the user actually typed. `validate` checks the name, the password and that the
 * name is unique. Only then does it write each changed field into `user_`, merge the group
 * membership and let the General page write its part.
 */
#include "desktop/UserDialog.h"

#include <QCheckBox>
#include <algorithm>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "core/Utilities.h"
#include "desktop/AccountGeneralPage.h"
#include "desktop/Format.h"
#include "desktop/Text.h"
#include "security/UserManager.h"
#include "media/StatisticsManager.h"

namespace {
constexpr int kGuidRole = Qt::UserRole;

std::string fieldText(const QLineEdit* field) { return field->text().toStdString(); }
}  // namespace

UserDialog::UserDialog(User& user, bool isNew, QWidget* parent)
    : RecordDialog(isNew ? "Add user" : "Edit user", parent),
      user_(user),
      isNew_(isNew),
      name_(new QLineEdit(displayText(user.name()))),
      password_(new QLineEdit),
      disabled_(new QCheckBox("Account is disabled")),
      groups_(new QListWidget),
      general_(new AccountGeneralPage(user)) {
    addPage("Setup", buildSetup());
    addPage("General", general_);
    // For a new user `statistics_` stays null, so `statistic` returns empty.
    if (!isNew_) addPage("Statistics", buildStatistics());
    resize(520, 380);
}

QWidget* UserDialog::buildSetup() {
    // Typed text never shows; a stored password shows as the placeholder, never its digest.
    password_->setEchoMode(QLineEdit::Password);
    // A new user, or one without a stored password, gets an empty field.
    if (!user_.password().empty()) password_->setText(kHiddenPassword);
    password_->installEventFilter(this);
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // `textEdited` fires only for user edits, not for `setText` or `clear`. Typing exactly
        // "********" counts as untyped, and so does emptying the field.
        passwordTyped_ = !text.isEmpty() && text != kHiddenPassword;
        newPassword_ = passwordTyped_ ? text.toStdString() : std::string();
    });
    disabled_->setChecked(user_.disabled());

    // Without a `UserManager` the list is empty, and `validate` then keeps every existing
    // membership as unlisted.
    if (UserManager* users = UserManager::instance()) {
        for (const Group& group : users->getGroups()) {
            auto* item = new QListWidgetItem(displayText(group.name()), groups_);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(user_.isMemberOf(group.guid()) ? Qt::Checked : Qt::Unchecked);
            item->setData(kGuidRole, QString::fromStdString(group.guid()));
        }
    }

    auto* page = new QWidget;
    auto* form = new QFormLayout;
    form->addRow("Username", name_);
    form->addRow("Password", password_);
    form->addRow("", disabled_);
    auto* membership = new QGroupBox("Member of Groups");
    (new QVBoxLayout(membership))->addWidget(groups_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(form);
    layout->addWidget(membership, 1);
    return page;
}

QWidget* UserDialog::buildStatistics() {
    statistics_ = new QWidget;
    auto* form = new QFormLayout(statistics_);
    auto add = [&](const QString& label, const QString& value) {
        auto* shown = new QLabel(value.isEmpty() ? "-" : value);
        // The object name is the label, which is how `statistic` finds the value with `findChild`.
        shown->setObjectName(label);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, shown);
    };
    add("Number of logins", QString::number(user_.logins()));
    // Zero or less means no recorded login, and is shown as "-".
    add("Last login", user_.lastLoginTime() > 0
                          ? QString::fromStdString(formatTime(localTime(user_.lastLoginTime()), "%Y-%m-%d %H:%M:%S"))
                          : QString());
    add("Last known IP", displayText(user_.lastKnownIp()));

    DownloadTotals totals;
    StatisticsManager* statistics = StatisticsManager::instance();
    // Without a `StatisticsManager` the totals keep their defaults, and `amount` yields empty
    // text, which is shown as "-".
    if (statistics) totals = statistics->getTotals(user_);
    auto amount = [&](int64_t bytes, int64_t files) {
        if (!statistics) return QString();
        return formatSize(bytes) + " ( " + QString::number(files) + " files)";
    };
    add("Today", amount(totals.todayBytes, totals.todayFiles));
    add("This week", amount(totals.weekBytes, totals.weekFiles));
    add("This month", amount(totals.monthBytes, totals.monthFiles));
    add("Total", amount(totals.totalBytes, totals.totalFiles));
    return statistics_;
}

QString UserDialog::statistic(const QString& label) const {
    const QLabel* shown = statistics_ ? statistics_->findChild<QLabel*>(label) : nullptr;
    return shown ? shown->text() : QString();
}

bool UserDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == password_) {
        if (event->type() == QEvent::FocusIn) {
            // Clearing does not emit `textEdited`, so an earlier typed password stays in
            // `newPassword_` after the field empties.
            password_->clear();
        } else if (event->type() == QEvent::FocusOut && !password_->text().isEmpty()) {
            password_->setText(kHiddenPassword);
        }
    }
    // The event is never consumed here; the base class still sees it.
    return RecordDialog::eventFilter(watched, event);
}

bool UserDialog::validate() {
    const std::string name = fieldText(name_);
    if (name.empty()) {
        warn("Username is not valid");
        return false;
    }
    // An existing user with a stored password passes when the field is left alone; a new user must
    // type one.
    if (!passwordTyped_ && user_.password().empty()) {
        warn("Password is not valid");
        return false;
    }
    UserManager* users = UserManager::instance();
    // A case-only rename, such as "bob" to "Bob", skips the duplicate lookup. With no manager, no
    // uniqueness check is made.
    if (!equalsIgnoringCase(name, user_.name()) && users && users->findUserByName(name)) {
        warn("User already exists");
        return false;
    }

    // Each setter runs only when its value differs from the record.
    if (name != user_.name()) user_.setName(name);
    if (passwordTyped_) user_.setPassword(newPassword_);
    if (disabled_->isChecked() != user_.disabled()) user_.setDisabled(disabled_->isChecked());
    std::vector<Guid> memberOf;
    for (int row = 0; row < groups_->count(); ++row) {
        if (groups_->item(row)->checkState() == Qt::Checked)
            memberOf.push_back(groups_->item(row)->data(kGuidRole).toString().toStdString());
    }
    // Groups the list did not show (added meanwhile) keep their membership.
    for (const Guid& guid : user_.memberOf()) {
        // A guid counts as listed if any row carries it.
        bool listed = false;
        for (int row = 0; row < groups_->count(); ++row)
            listed = listed || groups_->item(row)->data(kGuidRole).toString().toStdString() == guid;
        if (!listed) memberOf.push_back(guid);
    }
    // Sorted copies let the same groups in another order, such as {b,a} versus {a,b}, count as
    // unchanged. `setMemberOf` still gets the unsorted list.
    std::vector<Guid> current = user_.memberOf();
    std::vector<Guid> wanted = memberOf;
    std::sort(current.begin(), current.end());
    std::sort(wanted.begin(), wanted.end());
    if (current != wanted) user_.setMemberOf(memberOf);
    // Runs last, after every check has passed, so a rejected dialog leaves the record untouched.
    general_->write(user_);
    return true;
}
