#include "platform/error_box.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace platform {
namespace {

// Qt keeps references to argc and argv for the life of the application.
int appArgc = 1;
char appName[] = "robot-camera";
char* appArgv[] = {appName, nullptr};
// Deliberately never deleted: highgui may adopt it, and its windows outlive
// any destructor order we could choose at exit.
QApplication* ownApplication = nullptr;

}  // namespace

void showErrorBox(const std::string& title, const std::string& text) {
  if (!QApplication::instance()) ownApplication = new QApplication(appArgc, appArgv);
  QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text),
                        QMessageBox::Ok);
}

}  // namespace platform
