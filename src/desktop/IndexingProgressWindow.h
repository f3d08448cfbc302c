#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "media/IndexerListener.h"

class QLabel;
class QProgressBar;
class QPushButton;

// "Indexing Progress": what the indexer does now, for how long, how far, and "Abort Process".
// Refreshed every 250 milliseconds from the start of a run to its end; indexer notifications come
// from the indexer thread and are queued to the window thread. Closing only hides it.
class IndexingProgressWindow : public QWidget, private IndexerListener {
    Q_OBJECT
public:
    static constexpr int kRefreshInterval = 250;  // milliseconds

    explicit IndexingProgressWindow(QWidget* parent = nullptr);
    ~IndexingProgressWindow() override;

    QLabel* actionLabel() const { return action_; }
    QLabel* elapsedLabel() const { return elapsed_; }
    QLabel* progressLabel() const { return progressText_; }
    QLabel* lastRunLabel() const { return lastRun_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QPushButton* abortButton() const { return abort_; }
    bool isRefreshing() const { return timer_.isActive(); }

    // The texts of one refresh, for a job as the indexer reports it.
    static QString actionText(const IndexJob& job);
    static QString progressText(const IndexJob& job);
    static int progressPercent(const IndexJob& job);
    // The figures of a share's last run, with the files that could not be read.
    static QString lastRunText(const std::string& shareName, const IndexReport& report);
    static QString elapsedText(const IndexJob& job, int64_t now);

public slots:
    void refresh();
    void abort();

private:
    void runStarted(const Event&) override;
    void runFinished(const Event&) override;

    QLabel* action_;
    QLabel* elapsed_;
    QLabel* progressText_;
    QLabel* lastRun_;
    int64_t lastShareId_ = 0;  // share of the last run seen
    QProgressBar* progressBar_;
    QPushButton* abort_;
    QTimer timer_;
};
