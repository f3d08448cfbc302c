#pragma once

#include "core/LogManager.h"

// Copies every log entry to standard error, each line led by the syslog priority ("<6>" info, "<4>"
// warning, "<7>" debug) that the systemd journal files it under. The daily log file gets every
// line all the same. Listeners are called one at a time, so lines never interleave.
class JournalLog : public LogListener {
public:
    // True when standard error is no terminal but a stream into the systemd journal: systemd names
    // that stream's device and inode in $JOURNAL_STREAM.
    static bool standardErrorIsJournal();

    void entryLogged(const Event&, const LogEntry& entry) override;
};
