#pragma once

#include "desktop/RecordDialog.h"
#include "media/Share.h"

class QCheckBox;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;

// "Add share" / "Edit share": pages "Setup" (path, virtual name, automatic indexing) and
// "Permissions" (the share's rules). OK checks the fields, writes them into the share, asks about
// re-indexing a moved share and about access for a share without rules.
class ShareDialog : public RecordDialog {
    Q_OBJECT
public:
    static constexpr const char* kReindexQuestion = "Share path has been changed. Do you want to re-index this share?";
    static constexpr const char* kAccessQuestion = "Should all authenticated users be able to access this share?";

    ShareDialog(Share& share, bool isNew, QWidget* parent = nullptr);

    // Whether the user asked to re-index the moved share; the caller queues the job once the new
    // path is stored, so the indexer never walks the old folder.
    bool reindexRequested() const { return reindex_; }

    QLineEdit* pathField() const { return path_; }
    QPushButton* browseButton() const { return browse_; }
    QLineEdit* nameField() const { return name_; }
    QCheckBox* autoIndexBox() const { return autoIndex_; }
    QCheckBox* watchBox() const { return watch_; }
    QLineEdit* intervalField() const { return interval_; }
    QTreeWidget* ruleList() const { return rules_; }
    // The rules' context menu for a click at `position` (in the list's viewport), not yet shown.
    QMenu* createRuleMenu(const QPoint& position);

public slots:
    void addRule();
    void editRule(int index);
    void removeRule(int index);

protected:
    bool validate() override;

private:
    bool ask(const QString& question);

    Share& share_;
    const bool isNew_;
    const std::string openedPath_;
    PermissionList working_;
    bool reindex_ = false;
    QLineEdit* path_;
    QPushButton* browse_;
    QLineEdit* name_;
    QCheckBox* autoIndex_;
    QCheckBox* watch_;
    QLineEdit* interval_;
    QTreeWidget* rules_;
};
