// The updater's standard user interface: one information dialog per check.
#include <QApplication>
#include <QMessageBox>

#include "platform/updater/updater.h"

namespace orvant::updater {
namespace {

class StandardUserDriver : public UserDriver {
 public:
  explicit StandardUserDriver(std::string appName) : appName_(std::move(appName)) {}

  void showCheckOutcome(const CheckOutcome& outcome) override {
    const bool problem = outcome.kind == CheckOutcome::Kind::failed || outcome.kind == CheckOutcome::Kind::refused;
    auto* box = new QMessageBox(problem ? QMessageBox::Warning : QMessageBox::Information,
                                QString::fromStdString(appName_ + " Update"),
                                QString::fromStdString(describeOutcome(outcome, appName_)), QMessageBox::Ok);
    // The text carries the feed's version and address: shown as they are,
    // never as markup or links.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    // Bring the dialog in front of whatever the user was doing.
    box->raise();
    box->activateWindow();
  }

 private:
  std::string appName_;
};

}  // namespace

std::unique_ptr<UserDriver> makeStandardUserDriver(const Bundle& hostBundle) {
  return std::make_unique<StandardUserDriver>(hostBundle.stringValue("CFBundleName").value_or("Orvant"));
}

}  // namespace orvant::updater
