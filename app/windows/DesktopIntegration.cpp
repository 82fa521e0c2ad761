/*
 * Sends desktop notifications and taskbar progress over a private, named session-bus connection
 * that each object opens on first use, and only once. Connect finds the bus address and probes the
 * bus with a raw socket handshake under a short deadline. Only after that does it let the toolkit
 * connect, and it caches the outcome in FTried and FConnected. Notify and SetProgress both call
 * Connect first and do nothing when it fails. Notifications with buttons are kept in FShown under
 * the id the service returns, so the service's ActionInvoked and NotificationClosed signals can be
 * matched back to a path or forgotten.
 */
#include "DesktopIntegration.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QStringList>
#include <QVariantMap>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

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

// Whether the bus at Address answers at all, within TimeoutMs: a bus whose
// daemon hangs (stopped, or a socket nobody serves) would keep the toolkit's
// connection waiting 25 seconds for its greeting, on the window's thread. The
// daemon's first answer to an authentication request is enough. Addresses
// of other transports than local sockets are left to the toolkit.
bool BusAnswers(const QString& Address, int TimeoutMs) {
  QString path;
  bool abstract = false;
  // Only the first unix: entry is examined, and later entries are never tried. If both a path and
  // an abstract key appear, the last one listed is used. Example: unix:path=/run/user/1000/bus
  // gives the path /run/user/1000/bus.
  for (const QString& one : Address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    if (!one.startsWith(QStringLiteral("unix:"))) continue;
    for (const QString& pair : one.mid(5).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
      const QString key = pair.section(QLatin1Char('='), 0, 0), value = pair.section(QLatin1Char('='), 1);
      if (key == QStringLiteral("path") || key == QStringLiteral("abstract")) {
        path = QUrl::fromPercentEncoding(value.toUtf8());
        abstract = key == QStringLiteral("abstract");
      }
    }
    break;
  }
  // An address without a local socket name, such as a tcp one, counts as answering, so the toolkit
  // decides.
  if (path.isEmpty()) return true;
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // The name must leave room for its terminating nul, or for the leading nul of an abstract name;
  // a longer name is taken as no bus.
  if (size_t(name.size()) + offset >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path + offset, name.constData(), size_t(name.size()));
  // A file path's length includes its nul, which the zeroed struct already holds. An abstract
  // name's length ends at its last byte, because every byte of it is significant.
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + size_t(name.size()) + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closeFd{fd};
  QElapsedTimer timer;
  timer.start();
  // One deadline spans connecting, sending and reading: each wait polls only for the time left
  // since the timer started, and a poll interrupted by a signal is retried.
  auto wait = [&](short Events) {
    const int left = TimeoutMs - int(timer.elapsed());
    if (left <= 0) return false;
    pollfd p{fd, Events, 0};
    int ready;
    do ready = ::poll(&p, 1, left);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & Events);
  };
  // On the non-blocking socket, connect may still be in progress; its result is read from SO_ERROR
  // once the socket turns writable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    int error = 0;
    socklen_t size = sizeof(error);
    if (!wait(POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // A nul byte, then the request for the external (credentials) mechanism
  // with this user's id in hexadecimal digits of its decimal form.
  QByteArray request("\0AUTH EXTERNAL ", 15);
  // Example: user id 1000 becomes the digits "1000", sent as "31303030".
  request += QByteArray::number(qulonglong(::getuid())).toHex() + "\r\n";
  qsizetype sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLOUT)) return false;
    } else {
      return false;
    }
  }
  // Any answer line ("OK <guid>", "REJECTED ...") shows a living daemon.
  char answer[64];
  if (!wait(POLLIN)) return false;
  return ::recv(fd, answer, sizeof(answer), 0) > 0;
}

QStringList PluralForms(const char* One, const char* Many) {
  return {QString::fromUtf8(One), QString::fromUtf8(Many)};
}

}  // namespace

// The connection name embeds this object's address in hexadecimal, so each instance owns a
// separately named connection that its destructor can drop without touching another's.
TDesktopIntegration::TDesktopIntegration(QObject* Parent)
    : QObject(Parent),
      FConnectionName(QStringLiteral("vorelle-desktop-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

TDesktopIntegration::~TDesktopIntegration() {
  if (FTried) QDBusConnection::disconnectFromBus(FConnectionName);
}

bool TDesktopIntegration::Connect() {
  // The first call decides for the object's whole lifetime: a bus that was missing or silent is
  // not looked for again, even if one appears later.
  if (FTried) return FConnected;
  FTried = true;
  const QString address = SessionBusAddress();
  if (address.isEmpty() || !BusAnswers(address, BusAnswerTimeoutMs)) return false;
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
  // The arguments follow the service's Notify method: application name, 0 to ask for a new
  // notification rather than a replacement, the icon (the desktop entry name), summary, body, key
  // and label pairs flattened into one list, hints, and -1 for the server's own timeout.
  call << QStringLiteral("Vorelle") << uint(0) << QString::fromLatin1(DesktopEntry) << Summary << Body << actions
       << hints << int(-1);
  if (Delivered) {
    // The blocking call keeps the caller waiting until the service has the notification. Its reply
    // id is not recorded, so buttons of such a notification are never matched.
    bus.call(call, QDBus::Block, 1000);
    return;
  }
  // The watcher is parented to this object and deletes itself after the reply. An id is recorded
  // only when there are buttons to match later; a failed call records nothing.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, Actions](QDBusPendingCallWatcher* Watcher) {
    QDBusPendingReply<uint> reply = *Watcher;
    if (!reply.isError() && !Actions.isEmpty()) FShown.insert(reply.value(), Actions);
    Watcher->deleteLater();
  });
}

void TDesktopIntegration::SetProgress(double Progress, bool Visible) {
  // Hidden progress is stored as -1, so hiding and then showing again always sends. Example:
  // 0.4449 gives 44, 0.445 gives lround(44.5) = 45, and 1.7 is clamped to 100.
  const int percent = Visible ? int(std::lround(std::clamp(Progress, 0.0, 1.0) * 100)) : -1;
  // The check and the update happen before connecting, so repeated values cost nothing even when
  // no bus exists.
  if (percent == FLastPercent && Visible == FLastVisible) return;
  FLastPercent = percent;
  FLastVisible = Visible;
  if (!Connect()) return;
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(LauncherEntryPath),
                                                   QString::fromLatin1(LauncherEntryInterface), QStringLiteral("Update"));
  QVariantMap properties;
  // The fraction sent is the rounded percent, so 0.4449 goes out as 0.44.
  properties.insert(QStringLiteral("progress"), Visible ? percent / 100.0 : 0.0);
  properties.insert(QStringLiteral("progress-visible"), Visible);
  signal << QString::fromLatin1(LauncherAppUri) << properties;
  QDBusConnection(FConnectionName).send(signal);
}

void TDesktopIntegration::OnActionInvoked(uint Id, const QString& Key) {
  // Ids this object did not record are ignored, including other programs' notifications seen
  // through the sender-wide subscription.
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
  // Outputs that were attempted but not written count as failed, clamped at zero. Example: 10
  // attempted and 8 written gives 2.
  const int failed = std::max(0, Summary.OutputsAttempted - Summary.OutputsWritten);
  auto count = [&](const char* One, const char* Many, int N) {
    // The translator picks the singular or plural text for N, and its %d is then filled with N.
    // Example: 3 with the plural form gives "3 image files converted."
    return QString::asprintf(qUtf8Printable(Translator.GetNText(PluralForms(One, Many), N)), N);
  };
  Title = Translator.GetText(QString::fromUtf8(TextRunFinished));
  Body = count(TextFilesConvertedOne, TextFilesConvertedMany, converted) + QLatin1Char('\n') +
         count(TextOutputsFailedOne, TextOutputsFailedMany, failed);
  // Actions is cleared even when no buttons are wanted, so a reused list never carries old ones.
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
  // The results are discarded: each lookup serves only to make the text known to the translator.
  for (const char* literal : {TextRunFinished, TextOpenFolder, TextOpenLog})
    Translator.GetText(QString::fromUtf8(literal));
  Translator.GetNText(PluralForms(TextFilesConvertedOne, TextFilesConvertedMany), 1);
  Translator.GetNText(PluralForms(TextOutputsFailedOne, TextOutputsFailedMany), 1);
}

}  // namespace Vorelle
