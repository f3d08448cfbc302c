#pragma once

#include <QWidget>
#include <memory>
#include <vector>

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class Site;

// The "Security" tab: every site with its permission rules indented below it. "Add" adds a rule to
// the site under the cursor; "Edit" and "Remove" work on rule rows. Double-clicking a site shows or
// hides its rules; double-clicking a rule edits it.
class SecurityPage : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kNote = "All incoming connections are always blocked unless no rule specifies differently";

    explicit SecurityPage(QWidget* parent = nullptr);

    QTreeWidget* ruleTree() const { return tree_; }
    QMenu* createMenu(const QPoint& position);

public slots:
    void reload();
    void addRule(int site);
    void editRule(int site, int rule);
    void removeRule(int site, int rule);

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::shared_ptr<Site> site(int index) const;

    QTreeWidget* tree_;
    std::vector<std::shared_ptr<Site>> sites_;  // as listed
};
