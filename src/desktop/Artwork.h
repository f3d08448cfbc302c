#pragma once

#include <QIcon>
#include <QWidget>

// The program's pictures, drawn in code so that nothing has to be found on disk at run time.
namespace Artwork {
// The application icon (window, tray, About), in the sizes the window system asks for.
QIcon applicationIcon();
}  // namespace Artwork

// The banner across the top of the main window.
class LogoBanner : public QWidget {
public:
    explicit LogoBanner(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
