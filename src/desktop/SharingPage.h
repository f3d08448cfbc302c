#pragma once

#include <QWidget>

#include "media/IndexerListener.h"

#include <vector>

class QMenu;
class QTreeWidget;
class Share;

// "Last Indexed" of a share: "Indexing..." while the indexer works on it, "Queued..." while a job
// for it waits, "Never", or the local time of its last indexing.
QString lastIndexedText(const Share& share, const IndexJob& current, const std::vector<IndexJob>& queued);

// The "Sharing" tab: the shared folders with their size and indexing state; "Add", "Edit",
// "Remove", "Index All Files", "Index New Files Only". Indexer notifications arrive on other
// threads and are queued to the window thread; the listener is removed before the page dies.
class SharingPage : public QWidget, private IndexerListener {
    Q_OBJECT
public:
    explicit SharingPage(QWidget* parent = nullptr);
    ~SharingPage() override;

    QTreeWidget* shareList() const { return shares_; }
    QMenu* createShareMenu(const QPoint& position);

public slots:
    void reload();
    void addShare();
    // By the guid a row keeps.
    void editShare(const QString& guid);
    void removeShare(const QString& guid);
    void indexShare(const QString& guid, bool allFiles);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void runStarted(const Event&) override;
    void jobQueued(const Event&, const IndexJob&) override;
    void runFinished(const Event&) override;
    void queueReload();

    QTreeWidget* shares_;
};
