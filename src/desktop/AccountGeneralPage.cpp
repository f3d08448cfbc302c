/*
 * Builds the roles and limits form from an Account record and writes edits back one field at a
 * time. The constructor seeds every check box and number field from the record, and ties each
 * number field's enabled state to its check box. It also remembers which period the combo box
 * first showed. write() parses each field and calls a setter only where the result differs from
 * the record. Numbers go through parseNumber and toInt32, so bad text becomes 0 and oversized
 * values clamp to the 32-bit range.
 */
#include "desktop/AccountGeneralPage.h"

#include <QCheckBox>
#include <cstdint>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "desktop/Format.h"
#include "security/Account.h"

namespace {
// The field starts enabled only if its check box is ticked and then follows every toggle, so the
// check box must already exist when this is called.
QLineEdit* numberField(int64_t value, QCheckBox* enabler) {
    auto* field = new QLineEdit(QString::number(value));
    field->setFixedWidth(70);
    field->setEnabled(enabler->isChecked());
    QObject::connect(enabler, &QCheckBox::toggled, field, &QWidget::setEnabled);
    return field;
}

QCheckBox* checkBox(const QString& text, bool checked) {
    auto* box = new QCheckBox(text);
    box->setChecked(checked);
    return box;
}
}  // namespace

// Initialisers run in the header's declaration order, which places each check box before the
// number field that reads it.
AccountGeneralPage::AccountGeneralPage(const Account& account, QWidget* parent)
    : QWidget(parent),
      admin_(checkBox("Administrator", account.admin())),
      browser_(checkBox("Browse access only", account.browser())),
      bypassLimits_(checkBox("Bypass server limits", account.bypassLimits())),
      maxSessionsEnabled_(checkBox("Max number of sessions", account.maxSessionsEnabled())),
      maxSessions_(numberField(account.maxSessions(), maxSessionsEnabled_)),
      maxSessionsPerIpEnabled_(checkBox("Max number of sessions per IP", account.maxSessionsPerIpEnabled())),
      maxSessionsPerIp_(numberField(account.maxSessionsPerIp(), maxSessionsPerIpEnabled_)),
      maxDownloadEnabled_(checkBox("Enable streaming limit", account.maxDownloadEnabled())),
      maxDownload_(numberField(account.maxDownloadBytes() / kBytesPerMegabyte, maxDownloadEnabled_)),
      maxDownloadPeriod_(new QComboBox),
      maxBandwidthEnabled_(checkBox("Enable streaming bandwidth limit", account.maxBandwidthEnabled())),
      maxBandwidth_(numberField(account.maxBandwidth(), maxBandwidthEnabled_)),
      maxBitRateEnabled_(checkBox("Max streaming bit rate", account.maxBitRateEnabled())),
      maxBitRate_(numberField(account.maxBitRate(), maxBitRateEnabled_)) {
    maxDownloadPeriod_->addItems({"Day", "Week", "Month"});
    const int period = account.maxDownloadPeriod();
    // A stored period inside the DownloadPeriod range maps to combo index period - 1; any value
    // outside it falls back to index 0. shownPeriodIndex_ keeps that index so write() can tell the
    // fallback from a real choice.
    shownPeriodIndex_ = period >= DownloadPeriod::Day && period <= DownloadPeriod::Month ? period - 1 : 0;
    maxDownloadPeriod_->setCurrentIndex(shownPeriodIndex_);
    maxDownloadPeriod_->setEnabled(maxDownloadEnabled_->isChecked());
    connect(maxDownloadEnabled_, &QCheckBox::toggled, maxDownloadPeriod_, &QWidget::setEnabled);

    auto* roles = new QGroupBox("Roles");
    auto* roleLayout = new QVBoxLayout(roles);
    roleLayout->addWidget(admin_);
    roleLayout->addWidget(browser_);
    roleLayout->addWidget(bypassLimits_);

    auto* limits = new QGroupBox("Limits");
    auto* grid = new QGridLayout(limits);
    grid->addWidget(maxSessionsEnabled_, 0, 0);
    grid->addWidget(maxSessions_, 0, 1);
    grid->addWidget(maxSessionsPerIpEnabled_, 1, 0);
    grid->addWidget(maxSessionsPerIp_, 1, 1);
    grid->addWidget(maxDownloadEnabled_, 2, 0);
    grid->addWidget(maxDownload_, 2, 1);
    auto* perPeriod = new QHBoxLayout;
    perPeriod->addWidget(new QLabel("MB per"));
    perPeriod->addWidget(maxDownloadPeriod_);
    perPeriod->addStretch();
    grid->addLayout(perPeriod, 2, 2);
    grid->addWidget(maxBandwidthEnabled_, 3, 0);
    grid->addWidget(maxBandwidth_, 3, 1);
    grid->addWidget(new QLabel("KB per second"), 3, 2);
    grid->addWidget(maxBitRateEnabled_, 4, 0);
    grid->addWidget(maxBitRate_, 4, 1);
    grid->addWidget(new QLabel("kbit per second (richer files are transcoded)"), 4, 2);
    // Only the unit column takes spare width, so the number fields keep their fixed 70-pixel
    // width.
    grid->setColumnStretch(2, 1);

    auto* layout = new QVBoxLayout(this);
    // The page adds no margins of its own, so it lines up with the container that holds it.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(roles);
    layout->addWidget(limits);
    layout->addStretch();
}

void AccountGeneralPage::write(Account& account) const {
    if (account.admin() != admin_->isChecked()) account.setAdmin(admin_->isChecked());
    if (account.browser() != browser_->isChecked()) account.setBrowser(browser_->isChecked());
    if (account.bypassLimits() != bypassLimits_->isChecked()) account.setBypassLimits(bypassLimits_->isChecked());

    if (account.maxSessionsEnabled() != maxSessionsEnabled_->isChecked())
        account.setMaxSessionsEnabled(maxSessionsEnabled_->isChecked());
    // Text such as "" or "abc" parses to 0, and "9999999999" clamps to 2147483647 before the
    // comparison, so either can replace the stored count.
    if (const int32_t value = toInt32(parseNumber(maxSessions_->text())); value != account.maxSessions())
        account.setMaxSessions(value);
    if (account.maxSessionsPerIpEnabled() != maxSessionsPerIpEnabled_->isChecked())
        account.setMaxSessionsPerIpEnabled(maxSessionsPerIpEnabled_->isChecked());
    if (const int32_t value = toInt32(parseNumber(maxSessionsPerIp_->text())); value != account.maxSessionsPerIp())
        account.setMaxSessionsPerIp(value);

    if (account.maxDownloadEnabled() != maxDownloadEnabled_->isChecked())
        account.setMaxDownloadEnabled(maxDownloadEnabled_->isChecked());
    // Megabytes to bytes in 64 bits; a number too large for that keeps the largest quota.
    const int64_t megabytes = parseNumber(maxDownload_->text());
    // The bound is INT64_MAX / 1048576 = 8796093022207 megabytes; a larger number would overflow
    // the multiplication, so the quota saturates at INT64_MAX.
    const int64_t limit = megabytes > INT64_MAX / kBytesPerMegabyte   ? INT64_MAX
                          : megabytes < INT64_MIN / kBytesPerMegabyte ? 0
                                                                      : megabytes * kBytesPerMegabyte;
    // Shown as whole megabytes: an untouched field keeps the bytes it stood for.
    if (limit / kBytesPerMegabyte != account.maxDownloadBytes() / kBytesPerMegabyte) account.setMaxDownloadBytes(limit);
    // Combo index 0 to 2 turns back into the stored period numbering.
    const int period = maxDownloadPeriod_->currentIndex() + 1;
    // A stored period outside the list was shown as index 0. If the user neither picked another
    // entry nor ticked the limit, that original value stays instead of becoming 1. With the limit
    // ticked, the shown period is written even when it was untouched.
    if (period != account.maxDownloadPeriod() &&
        (maxDownloadPeriod_->currentIndex() != shownPeriodIndex_ || maxDownloadEnabled_->isChecked()))
        account.setMaxDownloadPeriod(period);

    if (account.maxBandwidthEnabled() != maxBandwidthEnabled_->isChecked())
        account.setMaxBandwidthEnabled(maxBandwidthEnabled_->isChecked());
    if (const int32_t value = toInt32(parseNumber(maxBandwidth_->text())); value != account.maxBandwidth())
        account.setMaxBandwidth(value);

    if (account.maxBitRateEnabled() != maxBitRateEnabled_->isChecked())
        account.setMaxBitRateEnabled(maxBitRateEnabled_->isChecked());
    // Same parse and clamp as the session counts: the number is stored as typed, in the unit the
    // row's label names.
    if (const int32_t value = toInt32(parseNumber(maxBitRate_->text())); value != account.maxBitRate())
        account.setMaxBitRate(value);
}
