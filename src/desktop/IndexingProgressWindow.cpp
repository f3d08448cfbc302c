/*
 * Shows the indexer's current job in a separate window and lets the user interrupt it. Static
 * helpers turn an IndexJob or IndexReport into label text. refresh() reads the indexer and feeds
 * every label and the bar through those helpers. The window adds itself as an indexer listener on
 * construction and removes itself in the destructor. Start and finish notifications are passed to
 * the window's thread, where they start or stop the refresh timer and switch the abort button.
 */
#include "desktop/IndexingProgressWindow.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Utilities.h"
#include "desktop/Artwork.h"
#include "desktop/Text.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"

IndexingProgressWindow::IndexingProgressWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      action_(new QLabel),
      elapsed_(new QLabel),
      progressText_(new QLabel),
      lastRun_(new QLabel),
      progressBar_(new QProgressBar),
      abort_(new QPushButton("Abort Process")) {
    setWindowTitle("Indexing Progress");
    setWindowIcon(Artwork::applicationIcon());

    auto* status = new QGroupBox("Status");
    auto* statusForm = new QFormLayout(status);
    statusForm->addRow("Action", action_);
    statusForm->addRow("Time Elapsed", elapsed_);

    auto* progress = new QGroupBox("Progress");
    auto* progressLayout = new QVBoxLayout(progress);
    // Leaves room for the two lines progressText() produces: a count line and the current item.
    progressText_->setMinimumHeight(2 * fontMetrics().height());
    progressText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A long path must not widen the window.
    progressText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progressLayout->addWidget(progressText_);
    progressBar_->setRange(0, 100);
    progressLayout->addWidget(progressBar_);

    auto* last = new QGroupBox("Last Run");
    auto* lastLayout = new QVBoxLayout(last);
    lastRun_->setWordWrap(true);
    lastRun_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lastRun_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Like the progress text, the last-run report must not widen the window. Word wrap lets a long
    // list of unreadable paths grow downward instead.
    lastRun_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lastLayout->addWidget(lastRun_);

    // Only runStarted() enables the button; runFinished() and abort() disable it again.
    abort_->setEnabled(false);
    connect(abort_, &QPushButton::clicked, this, &IndexingProgressWindow::abort);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(abort_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status);
    layout->addWidget(progress);
    layout->addWidget(last);
    layout->addLayout(buttons);
    resize(400, 330);

    timer_.setInterval(kRefreshInterval);
    connect(&timer_, &QTimer::timeout, this, &IndexingProgressWindow::refresh);
    // Fills the labels once here, because the timer runs only between runStarted() and
    // runFinished().
    refresh();
    if (Indexer* indexer = Indexer::instance()) indexer->addListener(this);
}

IndexingProgressWindow::~IndexingProgressWindow() {
    if (Indexer* indexer = Indexer::instance()) indexer->removeListener(this);
}

QString IndexingProgressWindow::actionText(const IndexJob& job) {
    // While not idle, a changes job or a quick job reports its kind instead of its state, and
    // changes wins over quick. For example, a quick job in kIndexing reads "Quick rescan".
    if (job.state != IndexJob::kIdle && job.changes) return "Applying changes on disk";
    if (job.state != IndexJob::kIdle && job.quick) return "Quick rescan";
    switch (job.state) {
        case IndexJob::kValidating: return "Validating";
        case IndexJob::kAnalyzing: return "Analyzing";
        case IndexJob::kIndexing: return "Indexing";
        default: return "Idle";
    }
}

QString IndexingProgressWindow::progressText(const IndexJob& job) {
    const QString item = displayText(job.currentItem);
    switch (job.state) {
        case IndexJob::kValidating: return item;
        case IndexJob::kAnalyzing:
            return QString("Found %1 files in %2 directories\n").arg(job.filesFound).arg(job.directoriesFound) + item;
        case IndexJob::kIndexing:
            return QString("Indexed %1 of %2 files in %3 of %4 directories\n")
                       .arg(job.filesDone)
                       .arg(job.filesFound)
                       .arg(job.directoriesDone)
                       .arg(job.directoriesFound) +
                   item;
        default: return QString();
    }
}

int IndexingProgressWindow::progressPercent(const IndexJob& job) {
    const int64_t found = job.filesFound + job.directoriesFound;
    const int64_t done = job.filesDone + job.directoriesDone;
    // Files and directories are counted together. For example, 30 files and 10 directories found
    // with 15 and 5 done gives 20 * 100 / 40 = 50. If either total is zero, the result is 0
    // instead of a division by zero, and the min caps a done count that outruns found.
    if (found <= 0 || done <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(100, done * 100 / found));
}

QString IndexingProgressWindow::elapsedText(const IndexJob& job, int64_t now) {
    if (job.state == IndexJob::kIdle) return "00:00:00";
    // A start time later than now shows as zero. 3725 seconds gives 01:02:05. Hours are not
    // wrapped, so they can pass two digits.
    const int64_t seconds = std::max<int64_t>(0, now - job.startTime);
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

QString IndexingProgressWindow::lastRunText(const std::string& shareName, const IndexReport& report) {
    // A start time of zero is taken as no recorded run for this share.
    if (report.startTime == 0) return "No run since the start";
    QString text = QString("%1 of %2, %3: %4 files found, %5 read; %6 added, %7 changed, %8 removed%9")
                       .arg(QString::fromStdString(report.kind))
                       .arg(displayText(shareName))
                       .arg(QString::fromStdString(formatTime(localTime(report.startTime), "%Y-%m-%d %H:%M:%S")))
                       .arg(report.filesFound)
                       .arg(report.filesRead)
                       .arg(report.added)
                       .arg(report.changed)
                       .arg(report.removed)
                       .arg(report.completed ? "" : " (interrupted)");
    if (report.unreadableCount > 0) {
        text += QString("\n%1 files could not be read:").arg(report.unreadableCount);
        // The count comes from unreadableCount while the paths come from unreadable, so the two
        // are written independently.
        for (const std::string& path : report.unreadable) text += "\n" + displayText(path);
    }
    return text;
}

void IndexingProgressWindow::refresh() {
    Indexer* indexer = Indexer::instance();
    const IndexJob job = indexer ? indexer->getCurrentJob() : IndexJob();
    // Remembers the share of the last job that named one, so the last-run box keeps showing it
    // after a later job reports share id zero.
    if (job.shareId != 0) lastShareId_ = job.shareId;
    if (indexer && lastShareId_ != 0) {
        Share share;
        ShareManager* shares = ShareManager::instance();
        // A share id that can no longer be found still shows its report, with an empty name.
        const bool found = shares && shares->findShareByDbId(lastShareId_, &share);
        lastRun_->setText(lastRunText(found ? share.name() : std::string(), indexer->lastRun(lastShareId_)));
    }
    action_->setText(actionText(job));
    elapsed_->setText(elapsedText(job, ::now()));
    progressText_->setText(progressText(job));
    progressBar_->setValue(progressPercent(job));
}

void IndexingProgressWindow::abort() {
    // Disabled at once so further clicks emit nothing; the end-of-run notification keeps it
    // disabled.
    abort_->setEnabled(false);
    if (Indexer* indexer = Indexer::instance()) indexer->interrupt();
}

void IndexingProgressWindow::runStarted(const Event&) {
    // Called from the indexer's thread; queued so the timer and widgets are touched only on the
    // window's thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            timer_.start();
            abort_->setEnabled(true);
            refresh();
        },
        Qt::QueuedConnection);
}

void IndexingProgressWindow::runFinished(const Event&) {
    QMetaObject::invokeMethod(
        this,
        [this] {
            timer_.stop();
            abort_->setEnabled(false);
            refresh();
        },
        Qt::QueuedConnection);
}
