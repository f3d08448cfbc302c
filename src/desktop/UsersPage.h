#pragma once

#include <QWidget>

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

// The "Users and Groups" tab: a list of users and one of groups, each with "Add", "Edit" and
// "Delete". Rows keep their record's guid; every command looks the record up again.
class UsersPage : public QWidget {
    Q_OBJECT
public:
    explicit UsersPage(QWidget* parent = nullptr);

    QTreeWidget* userList() const { return users_; }
    QTreeWidget* groupList() const { return groups_; }
    // The context menus for a click at `position` (in the list's viewport), not yet shown.
    QMenu* createUserMenu(const QPoint& position);
    QMenu* createGroupMenu(const QPoint& position);

public slots:
    void reload();
    void addUser();
    // By the guid a row keeps.
    void editUser(const QString& guid);
    void deleteUser(const QString& guid);
    void addGroup();
    void editGroup(const QString& guid);
    void deleteGroup(const QString& guid);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void warn(const QString& text);

    QTreeWidget* users_;
    QTreeWidget* groups_;
};
