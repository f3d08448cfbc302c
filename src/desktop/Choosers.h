#pragma once

#include <QString>
#include <functional>

class QWidget;

// The folder and file choosers, behind a seam: tests answer them instead of a person.
namespace Choosers {
// An existing folder, or "" when the user cancelled.
QString chooseFolder(QWidget* parent, const QString& start);
// A file ("All files"), or "" when the user cancelled.
QString chooseFile(QWidget* parent, const QString& start);

using Chooser = std::function<QString(const QString& start)>;
// Replaces both choosers; an empty function restores the dialogs.
void setForTesting(Chooser chooser);
}  // namespace Choosers
