// nvdesk: the desktop client of the search service.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QTranslator>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/endpoint.h"
#include "desk/dialogs.h"
#include "desk/instance.h"
#include "desk/lang.h"
#include "desk/mainwindow.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("nvdesk %s\n", NV_VERSION);
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("nvdesk");
  QApplication::setApplicationVersion(NV_VERSION);
  // The desktop matches windows to nvdesk.desktop by this name (its icon, its launcher).
  QGuiApplication::setDesktopFileName("nvdesk");

  QString lookedfor;
  if (!lang::load(QLocale::system(), &lookedfor)) {
    fprintf(stderr, "nvdesk: cannot load the language module %s (nor the English one) from %s\n",
            lookedfor.toUtf8().constData(), lang::folders().join(", ").toUtf8().constData());
    return ENOENT;
  }
  // Qt's own texts (standard buttons, the folder chooser) in the user's language.
  QTranslator qt;
  if (qt.load(QLocale::system(), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qt);

  desk::instance single;
  if (!single.claim()) return 0;  // the running client was asked to come to the front

  std::optional<client::endpoint::settingsproblem> problem;
  const std::string socket = client::endpoint::locate(&problem);
  if (problem)
    fprintf(stderr, "nvdesk: settings file %s, line %d: %s; looking for the service at %s\n",
            problem->file.c_str(), problem->line, problem->what.c_str(), socket.c_str());
  desk::mainwindow window(socket);
  if (!window.start()) return 1;
  QObject::connect(&single, &desk::instance::raise, &window, [&window] {
    QMainWindow* w = window.window();
    w->showNormal();
    w->raise();
    w->activateWindow();
  });
  window.window()->show();
  window.window()->raise();
  window.window()->activateWindow();
  const int status = app.exec();
  window.save();
  return status;
}
