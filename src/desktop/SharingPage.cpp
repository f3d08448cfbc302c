/*
 * Lists the ShareManager's shares with their indexing state and runs Add, Edit, Remove and
 * indexing on them. Each row holds its share's guid, and every action looks the share up again by
 * guid, since reload() clears and rebuilds all rows. Edit saves only against the revision it read,
 * and it queues a re-index only after that save succeeds. Indexer notifications, which arrive on
 * other threads, become queued reloads.
 */
#include "desktop/SharingPage.h"

#include <QGroupBox>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "core/Utilities.h"
#include "desktop/Format.h"
#include "desktop/ShareDialog.h"
#include "desktop/Text.h"
#include "core/Version.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"

namespace {
// Column 0 of each row stores the share's guid under this role.
constexpr int kGuidRole = Qt::UserRole;

// A null row gives an empty guid, which editShare ignores.
QString rowGuid(const QTreeWidgetItem* row) { return row ? row->data(0, kGuidRole).toString() : QString(); }
}  // namespace

// The first matching case wins. A share with a running job shows "Indexing..." even if another job
// for it is queued. Otherwise a queued job gives "Queued...", and a last-indexed time of zero or
// below gives "Never".
QString lastIndexedText(const Share& share, const IndexJob& current, const std::vector<IndexJob>& queued) {
    if (current.state != IndexJob::kIdle && current.shareId == share.dbId()) return "Indexing...";
    if (std::any_of(queued.begin(), queued.end(), [&](const IndexJob& job) { return job.shareId == share.dbId(); }))
        return "Queued...";
    if (share.lastIndexedTime() <= 0) return "Never";
    return QString::fromStdString(formatTime(localTime(share.lastIndexedTime()), "%Y-%m-%d %H:%M"));
}

SharingPage::SharingPage(QWidget* parent) : QWidget(parent), shares_(new QTreeWidget) {
    shares_->setHeaderLabels({"Virtual Name", "Path", "Size", "Last Indexed"});
    shares_->setColumnWidth(0, 110);
    shares_->setColumnWidth(1, 170);
    shares_->setColumnWidth(2, 70);
    shares_->setRootIsDecorated(false);
    shares_->setUniformRowHeights(true);
    shares_->setSelectionBehavior(QAbstractItemView::SelectRows);
    shares_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(shares_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createShareMenu(position);
        menu->exec(shares_->viewport()->mapToGlobal(position));
        delete menu;
    });
    connect(shares_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) {
        // The guid is read at click time rather than keeping the row, because a reload before the
        // queued edit runs deletes every row.
        QMetaObject::invokeMethod(this, [this, guid = rowGuid(row)] { editShare(guid); }, Qt::QueuedConnection);
    });

    auto* box = new QGroupBox("Shared Directories");
    (new QVBoxLayout(box))->addWidget(shares_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(box);

    reload();
    // The first fill happens before listening starts; the destructor removes the listener again.
    if (Indexer* indexer = Indexer::instance()) indexer->addListener(this);
}

SharingPage::~SharingPage() {
    if (Indexer* indexer = Indexer::instance()) indexer->removeListener(this);
}

// Edit, Remove and both indexing actions capture the guid of the row under the cursor and are
// disabled on empty space.
QMenu* SharingPage::createShareMenu(const QPoint& position) {
    QTreeWidgetItem* row = shares_->itemAt(position);
    if (row) shares_->setCurrentItem(row);
    const QString guid = rowGuid(row);
    auto* menu = new QMenu(this);
    menu->addAction("Add", this, &SharingPage::addShare);
    menu->addAction("Edit", this, [this, guid] { editShare(guid); })->setEnabled(row != nullptr);
    menu->addAction("Remove", this, [this, guid] { removeShare(guid); })->setEnabled(row != nullptr);
    menu->addSeparator();
    menu->addAction("Index All Files", this, [this, guid] { indexShare(guid, true); })->setEnabled(row != nullptr);
    menu->addAction("Index New Files Only", this, [this, guid] { indexShare(guid, false); })
        ->setEnabled(row != nullptr);
    return menu;
}

// The list is rebuilt on each show, so sizes and indexing states are current when the tab is
// opened.
void SharingPage::showEvent(QShowEvent* event) {
    reload();
    QWidget::showEvent(event);
}

// The current row's guid is saved before clear() deletes the rows, and it is used to reselect the
// matching new row. Without a ShareManager the list stays empty. Without an Indexer, each share's
// state comes from a default job and an empty queue.
void SharingPage::reload() {
    const QString selected = rowGuid(shares_->currentItem());
    shares_->clear();
    ShareManager* manager = ShareManager::instance();
    if (!manager) return;
    Indexer* indexer = Indexer::instance();
    const IndexJob current = indexer ? indexer->getCurrentJob() : IndexJob();
    const std::vector<IndexJob> queued = indexer ? indexer->getQueuedJobs() : std::vector<IndexJob>();
    for (const Share& share : manager->getShares()) {
        auto* row = new QTreeWidgetItem(shares_, QStringList{displayText(share.name()), displayText(share.path()),
                                                             formatSize(share.size()),
                                                             lastIndexedText(share, current, queued)});
        row->setData(0, kGuidRole, QString::fromStdString(share.guid()));
        if (row->data(0, kGuidRole).toString() == selected) shares_->setCurrentItem(row);
    }
}

// The share is added only when the dialog is accepted and a manager exists; the list is reloaded
// in any case.
void SharingPage::addShare() {
    ShareManager* manager = ShareManager::instance();
    Share share;
    ShareDialog dialog(share, true, this);
    if (dialog.exec() == QDialog::Accepted && manager) manager->addShare(share);
    reload();
}

void SharingPage::editShare(const QString& guid) {
    ShareManager* manager = ShareManager::instance();
    Share share;
    if (guid.isEmpty() || !manager) return;
    // The share may have been removed since its row was drawn; the reload after the warning drops
    // the old row.
    if (!manager->findShareByGuid(guid.toStdString(), &share)) {
        QMessageBox box(QMessageBox::Warning, Version::kProduct, "Share no longer exists", QMessageBox::Ok, this);
        box.exec();
        reload();
        return;
    }
    ShareDialog dialog(share, false, this);
    if (dialog.exec() == QDialog::Accepted) {
        // Saved only over the share the dialog was filled from: a page may have changed it meanwhile.
        if (share.hasChanges() && manager->updateShareAt(share, share.revision()) == ShareManager::Update::kStale) {
            // A stale update returns before the re-index, so no job is queued for an edit that was
            // not stored.
            QMessageBox box(QMessageBox::Warning, Version::kProduct,
                            "This share was changed by someone else while you edited it; your changes were not saved.",
                            QMessageBox::Ok, this);
            box.exec();
            reload();
            return;
        }
        // Only now that the new path is stored may the indexer walk it.
        if (dialog.reindexRequested()) indexShare(guid, false);
    }
    reload();
}

void SharingPage::removeShare(const QString& guid) {
    ShareManager* manager = ShareManager::instance();
    Share share;
    if (manager && manager->findShareByGuid(guid.toStdString(), &share)) manager->removeShare(share);
    reload();
}

// The share is looked up to turn its guid into the database id the job needs, and allFiles comes
// from the menu choice. The reload lets the row show the job's state.
void SharingPage::indexShare(const QString& guid, bool allFiles) {
    ShareManager* manager = ShareManager::instance();
    Indexer* indexer = Indexer::instance();
    Share share;
    if (!manager || !indexer || !manager->findShareByGuid(guid.toStdString(), &share)) return;
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = allFiles;
    indexer->queueJob(job);
    reload();
}

// Called on indexer threads; each notification only posts reload() to the page's thread, where the
// widgets live.
void SharingPage::runStarted(const Event&) { queueReload(); }

void SharingPage::jobQueued(const Event&, const IndexJob&) { queueReload(); }

void SharingPage::runFinished(const Event&) { queueReload(); }

// Each call posts its own reload, so several notifications in a row rebuild the list several
// times.
void SharingPage::queueReload() { QMetaObject::invokeMethod(this, &SharingPage::reload, Qt::QueuedConnection); }
