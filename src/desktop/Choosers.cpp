/*
 * Shows the folder and file dialogs, unless a chooser function has been installed, in which case
 * every call goes to it instead.
 */
#include "desktop/Choosers.h"

#include <QFileDialog>

namespace {
// An empty std::function tests false, so the dialogs are used until a chooser is set.
Choosers::Chooser override_;  // window thread only
}

namespace Choosers {
QString chooseFolder(QWidget* parent, const QString& start) {
    if (override_) return override_(start);
    return QFileDialog::getExistingDirectory(parent, "Browse", start);
}

QString chooseFile(QWidget* parent, const QString& start) {
    if (override_) return override_(start);
    return QFileDialog::getOpenFileName(parent, "Browse", start, "All files (*)");
}

void setForTesting(Chooser chooser) { override_ = std::move(chooser); }
}  // namespace Choosers
