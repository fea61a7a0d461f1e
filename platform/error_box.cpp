#include "platform/error_box.hpp"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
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

void keepGuiAlive() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Closing the last highgui window makes Qt post a Quit event; the next
  // event loop to run, a box's, would take it and return at once.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::removePostedEvents(app, QEvent::Quit);
}

void showErrorBox(const std::string& title, const std::string& text) {
  if (!QApplication::instance()) ownApplication = new QApplication(appArgc, appArgv);
  // Let windows that highgui closed finish closing first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  keepGuiAlive();
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  // The box runs its own loop rather than QDialog::exec: once highgui has
  // asked the application to quit (it does when its last window goes), every
  // nested event loop returns at once, and an exec'd box would vanish unseen.
  box.show();
  box.raise();
  box.activateWindow();
  while (box.isVisible())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace platform
