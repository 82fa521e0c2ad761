// The names the desktop knows the program by.
//
//   Vorelle::SetProgramIdentity();   // in main, before the application object
//   QApplication app(argc, argv);
//
// The application name is the window class on X11, which the desktop entry
// names in StartupWMClass so the task bar groups the windows under the menu
// entry; the desktop file name is the program's id on Wayland. No display
// name is set: desktops would add it to every window title, and the titles
// already name the program ("Vorelle", "Vorelle - Options").
#pragma once

#include <QGuiApplication>
#include <QString>

namespace Vorelle {

inline constexpr const char* ProgramName = "vorelle";
inline constexpr const char* DesktopFileName = "com.ostrevo.Vorelle";

inline void SetProgramIdentity() {
  QCoreApplication::setApplicationName(QString::fromLatin1(ProgramName));
  QCoreApplication::setOrganizationName(QStringLiteral("Ostrevo"));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopFileName));
}

}  // namespace Vorelle
