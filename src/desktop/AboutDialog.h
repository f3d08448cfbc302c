#pragma once

#include <QDialog>

class LinkLabel;

// Help, About: the product and version, a link to the web site and "Close".
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    AboutDialog(const QString& websiteUrl, QWidget* parent = nullptr);

    LinkLabel* websiteLink() const { return link_; }

private:
    LinkLabel* link_;
};
