// The desktop's own services, reached over the session D-Bus: a notification
// at the end of a run (org.freedesktop.Notifications, with buttons that open
// the output folder or the log), and the progress of a run on the program's
// taskbar entry (the com.canonical.Unity.LauncherEntry signal that KDE's task
// manager, Dash to Dock, Plank and others follow).
//
// Both are quiet where the desktop lacks them: without a session bus,
// without a notification service or with a bus that refuses the call,
// nothing is shown, nothing is reported and nothing waits (every call is
// sent without waiting for its answer). A bus that does not answer at all
// (its daemon hangs) is given up after a moment, once.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

namespace I18n {
class TTranslator;
}

namespace Vorelle {

struct TConversionSummary;

class TDesktopIntegration : public QObject {
  Q_OBJECT
public:
  // A button of a notification: its key, its caption and the path it opens.
  struct TAction {
    QString Key;
    QString Label;
    QString Path;
  };

  explicit TDesktopIntegration(QObject* Parent = nullptr);
  ~TDesktopIntegration() override;

  // Shows a notification with the program's name and icon. Before the
  // program ends (Delivered), the call waits for the service's answer, at
  // most a second, so the notification is not lost with the connection.
  void Notify(const QString& Summary, const QString& Body, const QList<TAction>& Actions, bool Delivered = false);
  // The progress of the taskbar entry (0 to 1) and whether it is shown. A
  // value is sent only when its whole percent or the visibility changes.
  void SetProgress(double Progress, bool Visible);
  // True once a session bus has been reached (the bus is looked for at the
  // first call, not before).
  bool Connected() const { return FConnected; }

  // The notification of a finished run in the translator's language: how
  // many files were converted and how many outputs failed, with buttons for
  // the output folder and (when it was written) the log. No buttons when
  // the program is about to end (nobody would answer them).
  static void RunFinishedNotice(const TConversionSummary& Summary, I18n::TTranslator& Translator, bool WithActions,
                                QString& Title, QString& Body, QList<TAction>& Actions);
  // Makes every text of the notification known to the translator.
  static void AddLiterals(I18n::TTranslator& Translator);

  // How long the window waits, once, for a session bus to answer before it
  // goes on without one (a hung bus would otherwise hold it 25 seconds).
  static constexpr int BusAnswerTimeoutMs = 300;

  static constexpr const char* DesktopEntry = "com.ostrevo.Vorelle";
  static constexpr const char* LauncherAppUri = "application://com.ostrevo.Vorelle.desktop";
  static constexpr const char* LauncherEntryPath = "/com/ostrevo/Vorelle/LauncherEntry";
  static constexpr const char* ActionOpenFolder = "open-folder";
  static constexpr const char* ActionOpenLog = "open-log";

  static constexpr const char* TextRunFinished = "Conversion finished";
  static constexpr const char* TextFilesConvertedOne = "%d image file converted.";
  static constexpr const char* TextFilesConvertedMany = "%d image files converted.";
  static constexpr const char* TextOutputsFailedOne = "%d output file failed.";
  static constexpr const char* TextOutputsFailedMany = "%d output files failed.";
  static constexpr const char* TextOpenFolder = "Open folder";
  static constexpr const char* TextOpenLog = "Open log";

signals:
  // The user pressed the button Key of one of this object's notifications.
  void ActionInvoked(const QString& Key, const QString& Path);

private slots:
  void OnActionInvoked(uint Id, const QString& Key);
  void OnNotificationClosed(uint Id, uint Reason);

private:
  bool Connect();

  QString FConnectionName;
  bool FTried = false;
  bool FConnected = false;
  QMap<uint, QList<TAction>> FShown;  // notifications this object sent, by id
  int FLastPercent = -1;
  bool FLastVisible = false;
};

}  // namespace Vorelle
