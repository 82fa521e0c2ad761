// vorelle: the desktop program. A small window takes image files dropped
// from a file manager and converts each into every selected output format.
//
//   vorelle [FILE]...
// converts the files as if they had been dropped on the window: in the
// window of the copy that runs already (handed over through the
// single-instance guard), otherwise in a new window.
//
// Start-up order: --help and --version (answered on the terminal, before
// anything else), the imaging core with its handlers, the stored options,
// the tooltip window, the application object titled "Vorelle", the
// localization module (with the catalog next to the program, when there is
// one), the main window and the single-instance guard (a second copy asks
// the first to come forward, hands it its files and ends here with status
// 0, before any window is shown), then the window is shown, the files of
// the command line start a run and the message loop runs.
#include <QApplication>
#include <QFileInfo>
#include <QFile>
#include <QIcon>
#include <QTextStream>
#include <QUrl>
#include <cstdio>
#include <cstring>

#include "AppInstances.h"
#include "Imaging.h"
#include "LocalizationModule.h"
#include "MainForm.h"
#include "OptionsStore.h"
#include "ProgramHelp.h"
#include "ProgramHint.h"
#include "ProgramIdentity.h"

using namespace Vorelle;

namespace {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/vorelle/desktop/icons/%1.png").arg(size), QSize(size, size));
  return icon;
}

// For checking an installation: when VORELLE_STARTUP_REPORT names a file,
// the program writes there, once its window is shown, where it found its
// catalog and help book and which language it speaks.
void WriteStartupReport(const I18n::TLocalizationModule& Localization) {
  QString file = qEnvironmentVariable("VORELLE_STARTUP_REPORT");
  if (file.isEmpty()) return;
  QFile report(file);
  if (!report.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  const I18n::TCultureInfo* culture = Localization.Localizer()->Culture();
  QTextStream out(&report);
  out << "catalog=" << Localization.Localizer()->URI() << "\n"
      << "languages=" << Localization.Localizer()->Catalog().Cultures().Count() << "\n"
      << "language=" << (culture ? culture->Locale : "") << "\n"
      << "help=" << TProgramHelp::HelpFilePath() << "\n"
      << "help-exists=" << (QFile::exists(TProgramHelp::HelpFilePath()) ? 1 : 0) << "\n";
}

const char* const UsageText =
    "Usage: vorelle [FILE]...\n"
    "Converts image files into every output format selected in the options, as if\n"
    "they had been dropped on the window: in the window that is open already, or\n"
    "else in a new one. Without files it opens the window, or brings the open one\n"
    "to the front.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the program version\n"
    "  --         take every later argument as a file\n"
    "\n"
    "Exit status: 0 when the files were handed over (or the window ran and closed),\n"
    "1 when the open window is closing and did not take them, 2 for a usage error.\n"
    "Files handed over while the open window is converting are converted when its\n"
    "run has ended.\n";

// --help and --version are answered before the window system is asked for
// anything, so that they work on any terminal. -1: go on.
int AnswerOnTerminal(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(UsageText, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vorelle %s\n", VORELLE_VERSION);
      return 0;
    }
  }
  return -1;
}

// The files of the command line (what the toolkit left of it), as absolute
// paths so that another copy in another folder finds them. False for an
// option that is not known.
bool CommandLineFiles(QStringList& Files) {
  const QStringList arguments = QCoreApplication::arguments();
  bool onlyFiles = false;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (!onlyFiles && argument == QStringLiteral("--")) {
      onlyFiles = true;
    } else if (!onlyFiles && argument.size() > 1 && argument.startsWith(QLatin1Char('-'))) {
      std::fprintf(stderr, "vorelle: unknown option '%s'\nTry 'vorelle --help'.\n", argument.toLocal8Bit().constData());
      return false;
    } else if (argument.startsWith(QStringLiteral("file://"))) {
      // A file address, as some launchers hand them over.
      const QUrl url(argument);
      if (url.isLocalFile() && !url.toLocalFile().isEmpty()) Files << QFileInfo(url.toLocalFile()).absoluteFilePath();
    } else if (!argument.isEmpty()) {
      Files << QFileInfo(argument).absoluteFilePath();
    }
  }
  return true;
}

void ReportOptionsProblem(const std::string& Message) { std::fprintf(stderr, "vorelle: %s\n", Message.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (int status = AnswerOnTerminal(argc, argv); status >= 0) return status;
  Imaging::InitImaging();
  TOptions AppOptions = TOptions::FromUserSettings(ReportOncePerProcess(ReportOptionsProblem));

  SetProgramIdentity();
  QApplication app(argc, argv);
  QApplication::setWindowIcon(ProgramIcon());
  TProgramHint::Install();

  QStringList files;
  if (!CommandLineFiles(files)) return 2;

  I18n::TLocalizationModule localization;

  TMainForm form(AppOptions);
  TcyAppInstances instances(QStringLiteral("OstrevoVorelle"));
  // A later copy hands its files to this window, which converts them at
  // once when it is idle, else as the next run once the current run or
  // dialog has ended. Only a window that is closing refuses them.
  instances.SetSendCmdLine(true);
  instances.SetCommandLine(files);
  instances.OnCommandLine = [&form](const QStringList& Files) { return form.QueueFiles(Files); };
  if (!instances.Activate(&form)) {
    if (instances.CommandLineTaken()) return 0;
    std::fprintf(stderr, "vorelle: %s\n", form.TranslateLiteral(TMainForm::TextOtherCopyBusy).toUtf8().constData());
    return 1;
  }
  if (!instances.RefusedFolder().isEmpty())
    std::fprintf(stderr, "vorelle: %s\n",
                 form.TranslateLiteral(TMainForm::TextGuardOff)
                     .replace(QStringLiteral("%s"), instances.RefusedFolder())
                     .toUtf8()
                     .constData());

  form.show();
  if (!files.isEmpty())
    QMetaObject::invokeMethod(&form, [&form, files] { form.HandleDroppedFiles(files); }, Qt::QueuedConnection);
  WriteStartupReport(localization);
  return app.exec();
}
