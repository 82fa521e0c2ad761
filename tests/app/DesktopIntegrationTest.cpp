// The desktop's services as the main window uses them, on a private session
// bus started by the test: the notification at the end of a run (a fake
// notification service records the calls and presses the buttons), the
// taskbar entry's progress (received as the signal a dock receives), and
// the quiet of a desktop without them.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QTimer>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "ConversionJob.h"
#include "DesktopIntegration.h"
#include "LocalizationModule.h"
#include "MainForm.h"
#include "OptionsStore.h"
#include "Settings.h"
#include "TestSupport.h"
#include "UiTestSupport.h"

namespace fs = std::filesystem;
using namespace Vorelle;

// A notification service as a desktop runs it, recording every call.
class TFakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  // The arguments of one Notify call, with the id that call was answered with.
  struct TCall {
    QString App, Icon, Summary, Body;
    QStringList Actions;
    QVariantMap Hints;
    uint Id = 0;
  };
  // In the order the calls arrived; the tests read Calls[0] and Calls[1] as the first and second
  // run's notifications.
  QList<TCall> Calls;

public slots:
  uint Notify(const QString& App, uint Replaces, const QString& Icon, const QString& Summary, const QString& Body,
              const QStringList& Actions, const QVariantMap& Hints, int Timeout) {
    (void)Replaces;
    (void)Timeout;
    // Ids are the count before appending plus 41, so the first call gets 41 and the second 42:
    // always nonzero and distinct, and Id + 1000 matches none of them.
    Calls.append({App, Icon, Summary, Body, Actions, Hints, uint(Calls.size() + 41)});
    // The window gets this id back and can use it to tell its own ActionInvoked signals from other
    // programs'.
    return Calls.last().Id;
  }
  // Answers a capabilities query with actions and body, so a caller that checks it finds buttons
  // and body text supported.
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
};

// A notification service that takes every call and never answers it.
class TSilentNotifications : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  // The number of Notify calls received, whether or not they were ever answered.
  int Calls = 0;

public slots:
  uint Notify(const QString&, uint, const QString&, const QString&, const QString&, const QStringList&,
              const QVariantMap&, int) {
    ++Calls;
    // With the reply delayed through QDBusContext, the returned 0 is discarded and no reply is
    // ever sent, so the caller's call stays pending until its own timeout.
    setDelayedReply(true);
    return 0;
  }
};

// The longest time the window's thread went without serving its events.
class TStallMeter : public QObject {
public:
  // The timer fires every 10 ms only while the constructing thread serves its events, so a gap
  // between ticks well above 10 ms is time that thread was blocked. Ticks at 10 and 510 ms record
  // a 500 ms stall.
  TStallMeter() {
    FClock.start();
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Tick(); });
    FTimer.start();
  }
  qint64 Longest() const { return FLongest; }

private:
  // FLast starts at 0, so the first gap is measured from construction.
  void Tick() {
    const qint64 now = FClock.elapsed();
    FLongest = std::max(FLongest, now - FLast);
    FLast = now;
  }
  QTimer FTimer;
  QElapsedTimer FClock;
  // Milliseconds on FClock of the previous tick.
  qint64 FLast = 0;
  // The largest gap between two ticks seen so far, in milliseconds.
  qint64 FLongest = 0;
};

// A dock listening for the taskbar entries' updates.
class TLauncherListener : public QObject {
  Q_OBJECT
public:
  // Progress stays -1 and Visible false when the update carries no such property.
  struct TUpdate {
    QString Uri;
    double Progress = -1;
    bool Visible = false;
  };
  QList<TUpdate> Updates;

public slots:
  // Its parameters match the LauncherEntry Update signal (a URI and a property map). Only
  // "progress" and "progress-visible" are read; a missing key gives -1 or false.
  void Update(const QString& Uri, const QVariantMap& Properties) {
    Updates.append({Uri, Properties.value(QStringLiteral("progress"), -1.0).toDouble(),
                    Properties.value(QStringLiteral("progress-visible")).toBool()});
  }
};

namespace {

// A session bus of the test's own.
struct TPrivateBus {
  QString Address;
  qint64 Pid = 0;
  // Empty when the daemon is running; otherwise the reason, which SetUp reports when it skips the
  // test.
  QString Problem;
  TPrivateBus() {
    QProcess daemon;
    // With --fork the started process prints the address and then the process id, one per line,
    // and exits, while the forked daemon keeps running.
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--fork"),
                                                 QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1"),
                                                 QStringLiteral("--nopidfile")});
    // Waits at most 10 s; a start failure or nonzero exit leaves Address empty and Pid 0.
    if (!daemon.waitForFinished(10000) || daemon.exitCode() != 0) {
      Problem = QStringLiteral("dbus-daemon could not be started (package dbus-daemon): ") + daemon.errorString() +
                QLatin1Char(' ') + QString::fromLocal8Bit(daemon.readAllStandardError());
      return;
    }
    const QStringList lines = QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(QLatin1Char('\n'));
    // Both lines are required: a nonempty address first and a positive process id second.
    if (lines.size() < 2 || lines[0].isEmpty() || lines[1].toLongLong() <= 0) {
      Problem = QStringLiteral("dbus-daemon gave no address and process id");
      return;
    }
    Address = lines[0].trimmed();
    Pid = lines[1].trimmed().toLongLong();
  }
  ~TPrivateBus() {
    // The daemon was forked away from the QProcess, so it is stopped by its process id. Pid 0
    // means none was started.
    if (Pid > 0) ::kill(pid_t(Pid), SIGTERM);
  }
};

TPrivateBus& Bus() {
  static TPrivateBus bus;
  return bus;
}

class DesktopIntegrationTest : public ::testing::Test {
protected:
  // A fresh temporary folder for each test; Root holds its path.
  TestSupport::TempDir Dir;
  fs::path Root;
  // Options as read back from the user settings, rebuilt by each StoreOptions call; every form
  // built afterwards uses them.
  std::unique_ptr<TOptions> AppOptions;
  // Name of the extra connection that owns a fake notification service; empty when the test serves
  // none.
  QString ServiceConnection;

  void SetUp() override {
    UiTest::App();
    TestSupport::InitCore();
    // A skip in SetUp also skips the test body, so no test runs against the real session bus.
    if (!Bus().Problem.isEmpty()) GTEST_SKIP() << Bus().Problem.toStdString();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", Bus().Address.toLocal8Bit().constData(), 1);
    // The session bus address set above and the config folder set below both point the program at
    // the test's own bus and folders before StoreOptions runs.
    Root = Dir.Path();
    fs::create_directories(Root / "config");
    fs::create_directories(Root / "out");
    ::setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
    StoreOptions(false);
  }

  void TearDown() override {
    // Closing the connection gives up its claim on the notification service name, so the next test
    // can register a service under that name again.
    if (!ServiceConnection.isEmpty()) QDBusConnection::disconnectFromBus(ServiceConnection);
  }

  void StoreOptions(bool CloseAtEnd) {
    TSettingsFile settings(UserSettingsPath());
    TOptions options(settings, (Root / "out").string());
    options.SetOutputDir((Root / "out").string());
    options.SetOpenOutDir(false);
    options.SetLaunchLog(false);
    options.SetCreateLog(true);
    options.SetCloseAtEnd(CloseAtEnd);
    // Only bmp and png are chosen, so each input image is meant to give two outputs; the tests
    // expect OutputsWritten == 2 for one image.
    for (TFormatEntry& e : options.ImgFormats()) e.Flag = e.Ext == "bmp" || e.Ext == "png" ? 1 : 0;
    options.Save(settings);
    // An ASSERT here returns only from StoreOptions, not from the calling test.
    ASSERT_TRUE(settings.OpenKey(OptionsKey, true));
    settings.WriteInteger("FirstLaunch", 0);
    settings.CloseKey();
    // Read back through the user settings just written, so forms see exactly what was stored.
    AppOptions = std::make_unique<TOptions>(TOptions::FromUserSettings());
  }

  // Registers the fake notification service on a connection of its own.
  void ServeNotifications(TFakeNotifications& Service) {
    // A named connection of its own makes the service a separate peer on the bus, apart from the
    // window's default session connection.
    ServiceConnection = QStringLiteral("fake-notifications");
    QDBusConnection bus = QDBusConnection::connectToBus(Bus().Address, ServiceConnection);
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &Service,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }

  // The user presses a button of the notification Id.
  void PressButton(uint Id, const QString& Key) {
    // Emitted from the service's own connection, with no destination, as a real service announces
    // a button press.
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    // The signal's arguments are the notification id and then the action key, in that order.
    signal << Id << Key;
    ASSERT_TRUE(QDBusConnection(ServiceConnection).send(signal));
  }

  fs::path Image(const std::string& Name, int Width = 8, int Height = 8) {
    // Inputs go under Root/in, apart from the output folder.
    fs::path path = Root / "in" / Name;
    fs::create_directories(path.parent_path());
    Imaging::TImageData image = TestSupport::RandomImage(Width, Height, Imaging::fmtR8G8B8, 5);
    // A write failure is only an EXPECT, so the path is still returned.
    EXPECT_TRUE(Imaging::WriteImageFile(path.string(), image));
    Imaging::ReleaseImage(image);
    return path;
  }

  // A file under Root/in that begins with the PNG signature but holds no image data after it, so
  // it passes as a png by its header yet cannot be decoded.
  fs::path Damaged(const std::string& Name) {
    fs::path path = Root / "in" / Name;
    fs::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\x89PNG\r\n\x1a\n this is no image");
    return path;
  }

  // Converts paths to the string list HandleDroppedFiles takes.
  static QStringList Paths(std::initializer_list<fs::path> Files) {
    QStringList paths;
    for (const fs::path& f : Files) paths << QString::fromStdString(f.string());
    return paths;
  }

  static bool WaitForRun(TMainForm& Form) {
    QElapsedTimer timer;
    timer.start();
    while (Form.ConversionRunning() && timer.elapsed() < 120000) QTest::qWait(5);
    // False means the run was still going after 120 s.
    return !Form.ConversionRunning();
  }

  // Waits for a condition while the window's events are served.
  template <typename F>
  static bool WaitUntil(F Condition, int TimeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!Condition() && timer.elapsed() < TimeoutMs) QTest::qWait(5);
    // Checked once more after the loop, so a condition met at the last moment still counts.
    return Condition();
  }

  // Ends with '/': the opened-folder path is compared with this exact string.
  QString OutRoot() const { return QString::fromStdString((Root / "out" / "Converted Images").string()) + '/'; }
};

}  // namespace

TEST_F(DesktopIntegrationTest, RunEndedInAnotherWindowIsAnnouncedWithButtons) {
  TFakeNotifications service;
  ServeNotifications(service);
  TMainForm form(*AppOptions);
  QStringList opened;
  // Records what the window asks to open, instead of opening it.
  form.ShellOpenHandler = [&](const QString& Path) { opened << Path; };
  // The window is not the active one (the user works elsewhere).
  ASSERT_FALSE(form.isActiveWindow());
  ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("a.bmp"), Damaged("bad.png")})));
  ASSERT_TRUE(WaitForRun(form));
  // The notification may arrive after the run ends, so the test waits for it before checking.
  ASSERT_TRUE(WaitUntil([&] { return service.Calls.size() >= 1; }));
  // Exactly one call for the run, not one per file.
  ASSERT_EQ(service.Calls.size(), 1);
  const TFakeNotifications::TCall& call = service.Calls[0];
  EXPECT_EQ(call.App, QStringLiteral("Vorelle"));
  EXPECT_EQ(call.Icon, QStringLiteral("com.ostrevo.Vorelle"));
  EXPECT_EQ(call.Summary, QStringLiteral("Conversion finished"));
  // Two files converted; both outputs of the damaged file failed.
  EXPECT_EQ(call.Body, QStringLiteral("2 image files converted.\n2 output files failed."));
  EXPECT_EQ(call.Actions, (QStringList{"open-folder", "Open folder", "open-log", "Open log"}));
  EXPECT_EQ(call.Hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("com.ostrevo.Vorelle"));
  EXPECT_TRUE(opened.isEmpty());

  // The buttons open the folder and the log; a press on another program's
  // notification does nothing here.
  PressButton(call.Id + 1000, QStringLiteral("open-folder"));
  // The earlier press carries an id the service never returned, so only these two presses may
  // reach the handler.
  PressButton(call.Id, QStringLiteral("open-log"));
  PressButton(call.Id, QStringLiteral("open-folder"));
  ASSERT_TRUE(WaitUntil([&] { return opened.size() >= 2; }));
  ASSERT_EQ(opened.size(), 2);
  // The opened paths follow the order of the presses: log first, then folder.
  EXPECT_EQ(opened, (QStringList{OutRoot() + "Vorelle.log", OutRoot()}));

  // One file, nothing failed: the singular forms.
  ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("c.bmp")})));
  ASSERT_TRUE(WaitForRun(form));
  // The second run adds one more call to the same service; the first stays at index 0.
  ASSERT_TRUE(WaitUntil([&] { return service.Calls.size() >= 2; }));
  ASSERT_EQ(service.Calls.size(), 2);
  EXPECT_EQ(service.Calls[1].Body, QStringLiteral("1 image file converted.\n0 output files failed."));
}

TEST_F(DesktopIntegrationTest, ActiveWindowAndCancelledRunAreNotAnnounced) {
  TFakeNotifications service;
  ServeNotifications(service);
  TMainForm form(*AppOptions);
  // Messages the window would show are replaced by a no-op.
  form.InformHandler = [](const QString&) {};
  form.show();
  form.activateWindow();
  // The drop happens only once the window is active, so this run is started in the active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("a.bmp")})));
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_FALSE(form.LastSummary().Cancelled);

  // Not shown (so never active), but cancelled.
  TMainForm other(*AppOptions);
  other.InformHandler = [](const QString&) {};
  // Twelve copies of a 1500 × 1000 image make the run last long enough to be cancelled 30 ms after
  // it starts.
  fs::path large = Image("large.bmp", 1500, 1000);
  QStringList many;
  for (int i = 0; i < 12; ++i) many << QString::fromStdString(large.string());
  ASSERT_TRUE(other.HandleDroppedFiles(many));
  QTest::qWait(30);
  other.CancelButton->click();
  ASSERT_TRUE(WaitForRun(other));
  EXPECT_TRUE(other.LastSummary().Cancelled);
  EXPECT_FALSE(other.isActiveWindow());
  // A late notification would have arrived within this wait, so the empty list below means none
  // was sent for either run.
  QTest::qWait(200);
  EXPECT_TRUE(service.Calls.isEmpty());
}

TEST_F(DesktopIntegrationTest, ProgramClosingAtTheEndAnnouncesWithoutButtons) {
  // Overwrites the settings stored in SetUp before the form is built, so this form has CloseAtEnd
  // set.
  StoreOptions(true);
  TFakeNotifications service;
  ServeNotifications(service);
  TMainForm form(*AppOptions);
  ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("a.bmp")})));
  ASSERT_TRUE(WaitForRun(form));
  ASSERT_TRUE(WaitUntil([&] { return service.Calls.size() >= 1; }));
  ASSERT_EQ(service.Calls.size(), 1);
  EXPECT_EQ(service.Calls[0].Body, QStringLiteral("1 image file converted.\n0 output files failed."));
  EXPECT_TRUE(service.Calls[0].Actions.isEmpty());
}

TEST_F(DesktopIntegrationTest, TaskbarEntryShowsTheProgressOfARun) {
  // A separate connection standing in for the dock, apart from the window's own.
  QDBusConnection dock = QDBusConnection::connectToBus(Bus().Address, QStringLiteral("dock"));
  ASSERT_TRUE(dock.isConnected());
  TLauncherListener listener;
  // Empty service and path match an Update signal from any sender and any object path.
  ASSERT_TRUE(dock.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                           QStringLiteral("Update"), &listener, SLOT(Update(QString, QVariantMap))));
  TMainForm form(*AppOptions);
  ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("a.bmp"), Image("b.bmp"), Image("c.bmp"), Image("d.bmp")})));
  ASSERT_TRUE(WaitForRun(form));
  // A hidden last update marks the end of the run; waiting for it gives the full sequence.
  ASSERT_TRUE(WaitUntil([&] { return !listener.Updates.isEmpty() && !listener.Updates.last().Visible; }));
  QDBusConnection::disconnectFromBus(QStringLiteral("dock"));

  const auto& updates = listener.Updates;
  // At least the start, one progress step and the end.
  ASSERT_GE(updates.size(), 3);
  for (const auto& u : updates) EXPECT_EQ(u.Uri, QStringLiteral("application://com.ostrevo.Vorelle.desktop"));
  // Shown from 0 at the start, growing to the whole at the last output,
  // hidden at the end.
  EXPECT_TRUE(updates.first().Visible);
  EXPECT_DOUBLE_EQ(updates.first().Progress, 0.0);
  // Skips the first and last updates: every one in between is visible and strictly greater than
  // the one before it.
  for (qsizetype i = 1; i + 1 < updates.size(); ++i) {
    EXPECT_TRUE(updates[i].Visible) << i;
    EXPECT_GT(updates[i].Progress, updates[i - 1].Progress) << i;
  }
  // The last visible update is the whole (1.0), just before the final update hides the bar.
  EXPECT_DOUBLE_EQ(updates[updates.size() - 2].Progress, 1.0);
  EXPECT_FALSE(updates.last().Visible);
}

TEST_F(DesktopIntegrationTest, QuietWithoutAServiceOrABus) {
  // An empty folder, so with no bus address set, no bus is found in it.
  const QString runtime = QString::fromStdString((Root / "runtime").string());
  fs::create_directories(Root / "runtime");
  struct {
    const char* Case;
    QString Address;  // empty: not set
  } table[] = {
      {"a bus without a notification service", Bus().Address},
      {"a bus address that leads nowhere", QStringLiteral("unix:path=") + runtime + QStringLiteral("/none")},
      {"no bus address and no bus in the runtime folder", QString()},
  };
  ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
  // Each row sets or clears the bus address before a fresh form is built; the next test's SetUp
  // sets it again.
  for (auto& row : table) {
    if (row.Address.isEmpty())
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      ::setenv("DBUS_SESSION_BUS_ADDRESS", row.Address.toLocal8Bit().constData(), 1);
    // Cleared each row so the log check below proves this row's run wrote it.
    fs::remove_all(Root / "out" / "Converted Images");
    TMainForm form(*AppOptions);
    QStringList messages;
    form.WarningHandler = [&](const QString& Text) { messages << Text; };
    form.InformHandler = [&](const QString& Text) { messages << Text; };
    ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("a.bmp")}))) << row.Case;
    ASSERT_TRUE(WaitForRun(form)) << row.Case;
    // One image, two outputs, none lost to the missing desktop services.
    EXPECT_EQ(form.LastSummary().OutputsWritten, 2) << row.Case;
    EXPECT_TRUE(fs::exists(Root / "out" / "Converted Images" / "Vorelle.log")) << row.Case;
    // Neither a warning nor an information message is shown for the missing service or bus.
    EXPECT_TRUE(messages.isEmpty()) << row.Case;
    EXPECT_TRUE(form.OptionsButton->isEnabled()) << row.Case;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(DesktopIntegrationTest, NotificationSpeaksTheLanguageWithItsPluralForms) {
  // The catalog is taken from the build folder; the test fails if it was not built.
  const QString catalog = UiTest::AppBuildDir() + QStringLiteral("/I18n/vorelle.i18n");
  ASSERT_TRUE(QFile::exists(catalog)) << catalog.toStdString();
  I18n::TLocalizationModule module(nullptr, catalog);
  TMainForm form(*AppOptions);
  struct {
    const char* Locale;
    int Converted, Failed;
    const char* Body;
  } table[] = {
      {"en-US", 1, 2, "1 image file converted.\n2 output files failed."},
      {"de-DE", 2, 1, "2 Bilddateien konvertiert.\n1 Ausgabedatei fehlgeschlagen."},
      {"fr-FR", 0, 1, "0 fichier image converti.\n1 fichier de sortie en échec."},
      {"ru-RU", 21, 3, "Преобразован 21 файл изображения.\nНе удалось записать 3 выходных файла."},
      {"ru-RU", 11, 5, "Преобразовано 11 файлов изображений.\nНе удалось записать 5 выходных файлов."},
      {"ar-SA", 2, 11, "حُوِّل ملفا صورة (2).\nفشل 11 ملف إخراج."},
      {"ar-SA", 0, 103, "لم يُحوَّل أي ملف صورة (0).\nفشلت 103 ملفات إخراج."},
      {"ja-JP", 1, 7, "1 個の画像ファイルを変換しました。\n7 個の出力ファイルが失敗しました。"},
  };
  for (auto& row : table) {
    // The culture is switched on the loaded module between rows; the same form's translator is
    // used for each.
    module.Localizer()->SetCultureName(QString::fromLatin1(row.Locale));
    TConversionSummary summary;
    summary.ConvertedImages = row.Converted;
    // Attempted minus written gives the failed count; for the de-DE row, 5 - 4 = 1 failed.
    summary.OutputsAttempted = row.Failed + 4;
    summary.OutputsWritten = 4;
    summary.OutputRoot = "/tmp/out/";
    QString title, body;
    QList<TDesktopIntegration::TAction> actions;
    // Called directly, without a bus: only the text and actions are checked.
    TDesktopIntegration::RunFinishedNotice(summary, *form.Translator(), true, title, body, actions);
    EXPECT_EQ(body, QString::fromUtf8(row.Body)) << row.Locale;
    // No log written: only the folder's button.
    ASSERT_EQ(actions.size(), 1) << row.Locale;
    EXPECT_EQ(actions[0].Path, QStringLiteral("/tmp/out/"));
  }
  // Counts left at their defaults, but with the log written, which adds its button.
  module.Localizer()->SetCultureName(QStringLiteral("de-DE"));
  TConversionSummary summary;
  summary.OutputRoot = "/tmp/out/";
  summary.LogWritten = true;
  summary.LogFileName = "/tmp/out/Vorelle.log";
  QString title, body;
  QList<TDesktopIntegration::TAction> actions;
  TDesktopIntegration::RunFinishedNotice(summary, *form.Translator(), true, title, body, actions);
  EXPECT_EQ(title, QString::fromUtf8("Konvertierung abgeschlossen"));
  // The folder's button comes first, the log's second.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0].Label, QString::fromUtf8("Ordner öffnen"));
  EXPECT_EQ(actions[1].Label, QString::fromUtf8("Protokoll öffnen"));
  EXPECT_EQ(actions[1].Path, QStringLiteral("/tmp/out/Vorelle.log"));
}

// A session bus that hangs (its daemon stopped, or a socket nobody serves)
// and a notification service that never answers: the window goes on at
// once, waits at most a moment before the program ends, and reports nothing.
TEST_F(DesktopIntegrationTest, HungBusOrSilentServiceNeverFreezeTheWindow) {
  // A socket that takes connections into its queue and never reads them.
  const fs::path socketPath = Root / "hung-bus";
  // Close-on-exec keeps the descriptor out of any child process the test starts.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Closes the socket on every way out of the test, including a failed ASSERT.
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closeListener{listener};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, leaving room for the terminating NUL that strcpy writes.
  ASSERT_LT(socketPath.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketPath.c_str());
  // Root is a fresh folder, so the socket path does not yet exist.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Without accept, connections wait in the queue of 8 and no D-Bus handshake is ever answered.
  ASSERT_EQ(::listen(listener, 8), 0);

  TSilentNotifications silent;
  struct TCase {
    const char* Name;
    QString Address;
    bool CloseAtEnd;
    // Allowed longest stall of the window's thread, in milliseconds; the hung bus is allowed the
    // program's own bus timeout plus 700 ms.
    qint64 LongestStallMs;
  } table[] = {
      {"a bus that never answers", QStringLiteral("unix:path=") + QString::fromStdString(socketPath.string()), false,
       TDesktopIntegration::BusAnswerTimeoutMs + 700},
      {"a service that never answers", Bus().Address, false, 700},
      // Before the program ends the notification is waited for a second.
      {"a service that never answers, program closing", Bus().Address, true, 1700},
  };
  bool served = false;
  for (const TCase& c : table) {
    SCOPED_TRACE(c.Name);
    // The silent service is registered once, on the first row that uses the private bus, and
    // serves the later row too; ServiceConnection lets TearDown close it.
    if (c.Address == Bus().Address && !served) {
      served = true;
      ServiceConnection = QStringLiteral("silent-notifications");
      QDBusConnection bus = QDBusConnection::connectToBus(Bus().Address, ServiceConnection);
      ASSERT_TRUE(bus.isConnected());
      ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &silent,
                                     QDBusConnection::ExportAllSlots));
      ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", c.Address.toLocal8Bit().constData(), 1);
    // Stored after the address is set, so the settings and the form match this row.
    StoreOptions(c.CloseAtEnd);
    // Each row checks for exactly one new call, whatever earlier rows left in the counter.
    const int callsBefore = silent.Calls;
    QElapsedTimer clock;
    clock.start();
    // Started before the form is built, so construction, the run and destruction are all measured.
    TStallMeter meter;
    {
      TMainForm form(*AppOptions);
      QStringList messages;
      form.WarningHandler = [&](const QString& Text) { messages << Text; };
      form.InformHandler = [&](const QString& Text) { messages << Text; };
      ASSERT_TRUE(form.HandleDroppedFiles(Paths({Image("a.bmp")})));
      ASSERT_TRUE(WaitForRun(form));
      QTest::qWait(100);
      EXPECT_EQ(form.LastSummary().OutputsWritten, 2);
      EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
    EXPECT_LE(meter.Longest(), c.LongestStallMs);
    // The whole row, including any wait at the end, stays under 10 s.
    EXPECT_LT(clock.elapsed(), 10000);
    // On the private bus the silent service must still receive the call, so the window sent the
    // notification and only its answer was missing.
    if (c.Address == Bus().Address)
      EXPECT_TRUE(WaitUntil([&] { return silent.Calls == callsBefore + 1; })) << silent.Calls;
  }
}

#include "DesktopIntegrationTest.moc"
