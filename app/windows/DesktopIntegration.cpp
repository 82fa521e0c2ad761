#include "DesktopIntegration.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#include <cmath>

#include "ConversionJob.h"
#include "FormTranslator.h"

namespace Vorelle {

namespace {

const char NotificationsService[] = "org.freedesktop.Notifications";
const char NotificationsPath[] = "/org/freedesktop/Notifications";
const char NotificationsInterface[] = "org.freedesktop.Notifications";
const char LauncherEntryInterface[] = "com.canonical.Unity.LauncherEntry";

// The session bus's address: the one the session names, else the usual
// socket of the user's runtime folder. Nothing else is tried: starting a
// bus of our own (autolaunch) could take seconds and would serve nobody.
QString SessionBusAddress() {
  QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (!address.isEmpty()) return address;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists())
    return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
  return {};
}

QStringList PluralForms(const char* One, const char* Many) {
  return {QString::fromUtf8(One), QString::fromUtf8(Many)};
}

}  // namespace

TDesktopIntegration::TDesktopIntegration(QObject* Parent)
    : QObject(Parent),
      FConnectionName(QStringLiteral("vorelle-desktop-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

TDesktopIntegration::~TDesktopIntegration() {
  if (FTried) QDBusConnection::disconnectFromBus(FConnectionName);
}

bool TDesktopIntegration::Connect() {
  if (FTried) return FConnected;
  FTried = true;
  const QString address = SessionBusAddress();
  if (address.isEmpty()) return false;
  QDBusConnection bus = QDBusConnection::connectToBus(address, FConnectionName);
  if (!bus.isConnected()) return false;
  // The buttons of the notifications; the signals of every sender on the
  // service's path are taken, the ids tell ours apart.
  bus.connect(QString(), QString::fromLatin1(NotificationsPath), QString::fromLatin1(NotificationsInterface),
              QStringLiteral("ActionInvoked"), this, SLOT(OnActionInvoked(uint, QString)));
  bus.connect(QString(), QString::fromLatin1(NotificationsPath), QString::fromLatin1(NotificationsInterface),
              QStringLiteral("NotificationClosed"), this, SLOT(OnNotificationClosed(uint, uint)));
  FConnected = true;
  return true;
}

void TDesktopIntegration::Notify(const QString& Summary, const QString& Body, const QList<TAction>& Actions,
                                 bool Delivered) {
  if (!Connect()) return;
  QDBusConnection bus(FConnectionName);
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(NotificationsService), QString::fromLatin1(NotificationsPath),
                                     QString::fromLatin1(NotificationsInterface), QStringLiteral("Notify"));
  QStringList actions;
  for (const TAction& action : Actions) actions << action.Key << action.Label;
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(DesktopEntry));
  // Never start a service for this: a desktop without one stays quiet.
  call.setAutoStartService(false);
  call << QStringLiteral("Vorelle") << uint(0) << QString::fromLatin1(DesktopEntry) << Summary << Body << actions
       << hints << int(-1);
  if (Delivered) {
    bus.call(call, QDBus::Block, 1000);
    return;
  }
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, Actions](QDBusPendingCallWatcher* Watcher) {
    QDBusPendingReply<uint> reply = *Watcher;
    if (!reply.isError() && !Actions.isEmpty()) FShown.insert(reply.value(), Actions);
    Watcher->deleteLater();
  });
}

void TDesktopIntegration::SetProgress(double Progress, bool Visible) {
  const int percent = Visible ? int(std::lround(std::clamp(Progress, 0.0, 1.0) * 100)) : -1;
  if (percent == FLastPercent && Visible == FLastVisible) return;
  FLastPercent = percent;
  FLastVisible = Visible;
  if (!Connect()) return;
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(LauncherEntryPath),
                                                   QString::fromLatin1(LauncherEntryInterface), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), Visible ? percent / 100.0 : 0.0);
  properties.insert(QStringLiteral("progress-visible"), Visible);
  signal << QString::fromLatin1(LauncherAppUri) << properties;
  QDBusConnection(FConnectionName).send(signal);
}

void TDesktopIntegration::OnActionInvoked(uint Id, const QString& Key) {
  auto shown = FShown.constFind(Id);
  if (shown == FShown.constEnd()) return;
  for (const TAction& action : *shown)
    if (action.Key == Key) {
      emit ActionInvoked(action.Key, action.Path);
      return;
    }
}

void TDesktopIntegration::OnNotificationClosed(uint Id, uint Reason) {
  (void)Reason;
  FShown.remove(Id);
}

void TDesktopIntegration::RunFinishedNotice(const TConversionSummary& Summary, I18n::TTranslator& Translator,
                                            bool WithActions, QString& Title, QString& Body,
                                            QList<TAction>& Actions) {
  const int converted = Summary.ConvertedImages;
  const int failed = std::max(0, Summary.OutputsAttempted - Summary.OutputsWritten);
  auto count = [&](const char* One, const char* Many, int N) {
    return QString::asprintf(qUtf8Printable(Translator.GetNText(PluralForms(One, Many), N)), N);
  };
  Title = Translator.GetText(QString::fromUtf8(TextRunFinished));
  Body = count(TextFilesConvertedOne, TextFilesConvertedMany, converted) + QLatin1Char('\n') +
         count(TextOutputsFailedOne, TextOutputsFailedMany, failed);
  Actions.clear();
  if (!WithActions) return;
  if (!Summary.OutputRoot.empty())
    Actions.append({QString::fromLatin1(ActionOpenFolder), Translator.GetText(QString::fromUtf8(TextOpenFolder)),
                    QString::fromStdString(Summary.OutputRoot)});
  if (Summary.LogWritten && !Summary.LogFileName.empty())
    Actions.append({QString::fromLatin1(ActionOpenLog), Translator.GetText(QString::fromUtf8(TextOpenLog)),
                    QString::fromStdString(Summary.LogFileName)});
}

void TDesktopIntegration::AddLiterals(I18n::TTranslator& Translator) {
  for (const char* literal : {TextRunFinished, TextOpenFolder, TextOpenLog})
    Translator.GetText(QString::fromUtf8(literal));
  Translator.GetNText(PluralForms(TextFilesConvertedOne, TextFilesConvertedMany), 1);
  Translator.GetNText(PluralForms(TextOutputsFailedOne, TextOutputsFailedMany), 1);
}

}  // namespace Vorelle
