// The single-instance guard: the first copy registers, a later copy asks it
// to come forward (handing over its command line) and is told to end, a
// record left by a copy that died is taken over; and another user of the
// machine can neither stop, hang nor divert the guard, whatever folders,
// records, sockets or links they plant or whatever copy they run or stop.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

#include "AppInstances.h"
#include "TestSupport.h"
#include "UiTestSupport.h"

using namespace Vorelle;
namespace fs = std::filesystem;

namespace {

constexpr uid_t Nobody = 65534;

QString UniqueId(const char* Name) {
  return QStringLiteral("VorelleTest %1 %2").arg(QString::fromLatin1(Name)).arg(::getpid());
}

// Runs Work on another thread while this thread serves the event loop (the
// first copy answers a later one through it). A guard that hangs fails the
// test instead of the suite.
template <typename F>
auto RunBesideEventLoop(F Work, int TimeoutMs = 30000) {
  auto future = std::async(std::launch::async, Work);
  QElapsedTimer timer;
  timer.start();
  while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (timer.elapsed() > TimeoutMs) {
      ADD_FAILURE() << "the guard did not return within " << TimeoutMs << " ms";
      future.wait();
    }
  }
  return future.get();
}

// A short folder of its own in /tmp (socket paths are limited to 107
// bytes), removed with everything in it.
class TShortDir {
public:
  explicit TShortDir(mode_t Mode = 0700) {
    char name[] = "/tmp/vgt-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    FPath = name;
    ::chmod(name, Mode);
  }
  ~TShortDir() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  QString QPath() const { return QString::fromStdString(FPath); }

private:
  std::string FPath;
};

using TestSupport::TScopedEnv;

class AppInstances : public ::testing::Test {
protected:
  void SetUp() override {
    UiTest::App();
    // A runtime folder of the test's own: a copy the developer has open
    // never meets the tests.
    FRuntime = std::make_unique<TShortDir>();
    FEnv = std::make_unique<TScopedEnv>("XDG_RUNTIME_DIR", FRuntime->Path().c_str());
  }
  void TearDown() override {
    FEnv.reset();
    FRuntime.reset();
  }
  std::unique_ptr<TShortDir> FRuntime;
  std::unique_ptr<TScopedEnv> FEnv;
};

uint32_t DeadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return uint32_t(child);
}

void WriteRecord(const std::string& Path, uint32_t Pid, int32_t Count, mode_t Mode = 0600) {
  unsigned char bytes[TcyAppInstances::RecordSize] = {};
  for (int i = 0; i < 4; ++i) {
    bytes[i] = uint8_t(Pid >> (8 * i));
    bytes[4 + i] = uint8_t(Pid >> (8 * i));
    bytes[8 + i] = uint8_t(Pid >> (8 * i));
    bytes[12 + i] = uint8_t(uint32_t(Count) >> (8 * i));
  }
  bytes[16] = 1;
  int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, Mode);
  ASSERT_GE(fd, 0) << Path;
  ASSERT_EQ(::write(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
  ::fchmod(fd, Mode);
  ::close(fd);
}

std::vector<uint8_t> ReadRecord(const std::string& Path) {
  std::vector<uint8_t> bytes(64);
  int fd = ::open(Path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  bytes.resize(size_t(std::max<ssize_t>(n, 0)));
  return bytes;
}

uint32_t U32(const std::vector<uint8_t>& B, size_t Offset) {
  return uint32_t(B[Offset]) | uint32_t(B[Offset + 1]) << 8 | uint32_t(B[Offset + 2]) << 16 |
         uint32_t(B[Offset + 3]) << 24;
}

// ------------------------------------------------------------ another user

bool CanActAsAnotherUser() { return ::geteuid() == 0; }

#define REQUIRE_SECOND_USER()                                                                                \
  if (!CanActAsAnotherUser())                                                                                \
  GTEST_SKIP() << "needs root to act as a second user (nobody); the tests of another user's objects skip"

// Runs Work in a child process as the user nobody; true when it succeeded.
bool AsNobody(const std::function<bool()>& Work) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
        ::setresuid(Nobody, Nobody, Nobody) != 0)
      ::_exit(2);
    ::_exit(Work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A server of the user nobody at Path that answers every connection with
// "ok" and counts them on a pipe; it ends with the object.
class TForeignServer {
public:
  explicit TForeignServer(const std::string& Path) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(FConnections) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ready[0]);
      ::close(FConnections[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
          ::setresuid(Nobody, Nobody, Nobody) != 0)
        ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, Path.c_str(), sizeof address.sun_path - 1);
      ::unlink(Path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(Path.c_str(), 0777) != 0 ||
          ::listen(fd, 8) != 0)
        ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        (void)!::write(FConnections[1], "c", 1);
        (void)!::write(c, "ok\n", 3);
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(FConnections[1]);
    char byte = 0;
    FReady = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::fcntl(FConnections[0], F_SETFL, O_NONBLOCK);
  }
  ~TForeignServer() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FConnections[0]);
  }
  bool Ready() const { return FReady; }
  pid_t Pid() const { return FPid; }
  int Connections() const {
    char buffer[64];
    ssize_t n = ::read(FConnections[0], buffer, sizeof buffer);
    return n > 0 ? int(n) : 0;
  }

private:
  pid_t FPid = -1;
  int FConnections[2] = {-1, -1};
  bool FReady = false;
};

}  // namespace

TEST_F(AppInstances, RecordNameKeepsLettersDigitsAndBlanks) {
  TcyAppInstances guard(QStringLiteral("Ostrevo-Vorelle_2!"));
  EXPECT_EQ(guard.RecordName(), QStringLiteral("CYAPPINSTOstrevoVorelle2-") + QString::number(::getuid()));
  EXPECT_EQ(guard.RecordPath(), FRuntime->QPath() + QStringLiteral("/CYAPPINSTOstrevoVorelle2-") +
                                    QString::number(::getuid()));
  EXPECT_EQ(guard.ServerName(), guard.RecordPath() + QStringLiteral(".socket"));
}

TEST_F(AppInstances, SecondCopyBringsTheFirstForwardAndEnds) {
  QString id = UniqueId("second");
  TcyAppInstances first(id);
  ASSERT_TRUE(first.Activate(nullptr));
  EXPECT_TRUE(first.IsFirstInstance());
  EXPECT_EQ(first.InstanceCount(), 1);
  // The record and the socket are the user's alone.
  struct stat st {};
  ASSERT_EQ(::lstat(first.RecordPath().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(first.ServerName().toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  int requests = 0;
  QObject::connect(&first, &TcyAppInstances::ActivationRequested, [&] { ++requests; });
  bool secondRuns = RunBesideEventLoop([&] {
    TcyAppInstances second(id);
    return second.Activate(nullptr);
  });
  EXPECT_FALSE(secondRuns);
  EXPECT_EQ(requests, 1);
  // The second copy took its count back when it ended.
  EXPECT_EQ(first.InstanceCount(), 1);
}

TEST_F(AppInstances, CommandLineIsHandedToTheFirstCopyExactly) {
  struct TCase {
    QStringList Sent;
    bool Take;
    bool Taken;
    int Calls;
  };
  const QStringList odd = {QStringLiteral("/tmp/a b.png"), QStringLiteral("/tmp/line\nbreak.gif"),
                           QStringLiteral("/tmp/Grüße 画像.bmp"), QStringLiteral("12\n34"), QString()};
  QStringList many;  // more than a socket's buffer holds at once
  for (int i = 0; i < 3000; ++i) many << QStringLiteral("/tmp/%1/").arg(i) + QString(200, QLatin1Char('x'));
  const TCase cases[] = {
      {odd, true, true, 1},
      {many, true, true, 1},
      {{QStringLiteral("/tmp/x.png")}, false, false, 1},  // the first copy is busy
      {{}, false, true, 0},                               // nothing to hand over: just come forward
  };
  for (const TCase& c : cases) {
    QString id = UniqueId("cmdline");
    TcyAppInstances first(id);
    ASSERT_TRUE(first.Activate(nullptr));
    QList<QStringList> received;
    first.OnCommandLine = [&](const QStringList& Arguments) {
      received << Arguments;
      return c.Take;
    };
    bool taken = false;
    bool secondRuns = RunBesideEventLoop([&] {
      TcyAppInstances second(id);
      second.SetSendCmdLine(true);
      second.SetCommandLine(c.Sent);
      bool runs = second.Activate(nullptr);
      taken = second.CommandLineTaken();
      return runs;
    });
    EXPECT_FALSE(secondRuns);
    EXPECT_EQ(taken, c.Taken) << c.Sent.join(',').toStdString();
    ASSERT_EQ(received.size(), c.Calls);
    if (c.Calls) {
      EXPECT_EQ(received[0], c.Sent);
    }
  }
}

TEST_F(AppInstances, WithoutSendingNoCommandLineArrives) {
  QString id = UniqueId("nosend");
  TcyAppInstances first(id);
  ASSERT_TRUE(first.Activate(nullptr));
  int calls = 0;
  first.OnCommandLine = [&](const QStringList&) { return ++calls, true; };
  RunBesideEventLoop([&] {
    TcyAppInstances second(id);
    second.SetCommandLine({QStringLiteral("/tmp/x.png")});
    return second.Activate(nullptr);
  });
  EXPECT_EQ(calls, 0);
}

TEST_F(AppInstances, AfterTheFirstCopyEndsTheNextOneIsFirstAndTheSocketIsGone) {
  QString id = UniqueId("sequence");
  QString socket;
  {
    TcyAppInstances first(id);
    ASSERT_TRUE(first.Activate(nullptr));
    socket = first.ServerName();
    EXPECT_TRUE(fs::exists(socket.toStdString()));
  }
  EXPECT_FALSE(fs::exists(socket.toStdString()));
  TcyAppInstances next(id);
  EXPECT_TRUE(next.Activate(nullptr));
  EXPECT_TRUE(next.IsFirstInstance());
  EXPECT_EQ(next.InstanceCount(), 1);
}

TEST_F(AppInstances, RecordOfACopyThatDiedIsTakenOver) {
  QString id = UniqueId("stale");
  TcyAppInstances probe(id);
  // What a killed first copy leaves: its process id, three more copies
  // counted, and a socket nobody serves.
  WriteRecord(probe.RecordPath().toStdString(), DeadPid(), 4);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, probe.ServerName().toLocal8Bit().constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  TcyAppInstances guard(id);
  EXPECT_TRUE(guard.Activate(nullptr));
  EXPECT_EQ(guard.InstanceCount(), 1);
  std::vector<uint8_t> now = ReadRecord(guard.RecordPath().toStdString());
  ASSERT_EQ(now.size(), size_t(TcyAppInstances::RecordSize));
  EXPECT_EQ(U32(now, 0), uint32_t(::getpid()));
  EXPECT_EQ(U32(now, 12), 1u);
  EXPECT_EQ(now[16], 1);
  EXPECT_EQ(now[17], 0);

  // The new socket answers: a later copy is served.
  EXPECT_FALSE(RunBesideEventLoop([&] { return TcyAppInstances(id).Activate(nullptr); }));
}

TEST_F(AppInstances, AFirstCopyThatDoesNotAnswerIsTakenOverAndASilentClientIsDropped) {
  QString id = UniqueId("silent");
  TcyAppInstances first(id);
  ASSERT_TRUE(first.Activate(nullptr));
  // A client that connects and says nothing does not hold the first copy.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, first.ServerName().toLocal8Bit().constData(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  (void)!::write(silent, "nonsense\n", 9);
  EXPECT_FALSE(RunBesideEventLoop([&] { return TcyAppInstances(id).Activate(nullptr); }));
  ::close(silent);

  // A first copy whose event loop does not run (stopped): a later copy
  // waits a few seconds, then runs on as the first.
  QString socket = first.ServerName();
  TcyAppInstances later(id);
  EXPECT_TRUE(later.Activate(nullptr));
  EXPECT_TRUE(later.IsFirstInstance());
  std::vector<uint8_t> now = ReadRecord(later.RecordPath().toStdString());
  ASSERT_EQ(now.size(), size_t(TcyAppInstances::RecordSize));
  EXPECT_EQ(U32(now, 0), uint32_t(::getpid()));
}

// The runtime folder and the objects in it, as another user or a careless
// umask may leave them. None of them is used; the guard runs on with a
// folder of its own or without the guard, and never reaches a foreign
// server.
TEST_F(AppInstances, FoldersRecordsAndSocketsNotTheUsersAloneAreRefused) {
  REQUIRE_SECOND_USER();
  const std::string uid = std::to_string(::geteuid());
  struct TCase {
    const char* Name;
    // Prepares Temp (the shared temporary folder) and Runtime (the
    // variable's folder); returns the value of XDG_RUNTIME_DIR.
    std::function<std::string(const std::string& Temp, const std::string& Own, const std::string& ServerPath)> Plant;
    bool Guarded;            // the guard runs (in the user's own folder)
    const char* Refused;     // the folder or file the guard names, under Temp ("" for none)
  };
  const TCase cases[] = {
      {"another user's folder in the temporary folder",
       [&](const std::string& Temp, const std::string&, const std::string& Server) {
         EXPECT_TRUE(AsNobody([&] { return ::mkdir((Temp + "/vorelle-" + uid).c_str(), 0777) == 0 &&
                                          ::chmod((Temp + "/vorelle-" + uid).c_str(), 0777) == 0; }));
         (void)Server;
         return std::string();
       },
       false, "/vorelle-%u"},
      {"a link to another user's folder",
       [&](const std::string& Temp, const std::string&, const std::string&) {
         EXPECT_TRUE(AsNobody([&] {
           return ::mkdir((Temp + "/theirs").c_str(), 0777) == 0 &&
                  ::symlink((Temp + "/theirs").c_str(), (Temp + "/vorelle-" + uid).c_str()) == 0;
         }));
         return std::string();
       },
       false, "/vorelle-%u"},
      {"the user's own folder open to others",
       [&](const std::string& Temp, const std::string&, const std::string&) {
         ::mkdir((Temp + "/vorelle-" + uid).c_str(), 0777);
         ::chmod((Temp + "/vorelle-" + uid).c_str(), 0755);
         return std::string();
       },
       false, "/vorelle-%u"},
      {"a temporary folder where others may rename folders (not sticky)",
       [&](const std::string& Temp, const std::string&, const std::string&) {
         ::chmod(Temp.c_str(), 0777);
         return std::string();
       },
       false, "/vorelle-%u"},
      {"XDG_RUNTIME_DIR owned by another user",
       [&](const std::string&, const std::string& Own, const std::string&) {
         EXPECT_EQ(::chown(Own.c_str(), Nobody, Nobody), 0);
         return Own;
       },
       true, ""},
      {"XDG_RUNTIME_DIR open to others",
       [&](const std::string&, const std::string& Own, const std::string&) {
         ::chmod(Own.c_str(), 0777);
         return Own;
       },
       true, ""},
      {"a record others may write",
       [&](const std::string&, const std::string& Own, const std::string&) {
         return Own;  // the record is planted below
       },
       false, "record"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TShortDir temp(01777);  // a shared temporary folder, like /tmp
    TShortDir own;
    TScopedEnv tmpdir("TMPDIR", temp.Path().c_str());
    QString id = UniqueId("planted");
    std::string foreignServer = temp.Path() + "/foreign.socket";
    std::string runtime = c.Plant(temp.Path(), own.Path(), foreignServer);
    TScopedEnv xdg("XDG_RUNTIME_DIR", runtime.empty() ? nullptr : runtime.c_str());

    // Another user's copy serves at every place the guard might look.
    TForeignServer server(foreignServer);
    ASSERT_TRUE(server.Ready());
    TcyAppInstances probe(id);
    std::string recordName = probe.RecordName().toStdString();
    for (const std::string& folder : {temp.Path() + "/vorelle-" + uid, temp.Path() + "/theirs", own.Path()}) {
      if (!fs::is_directory(folder)) continue;
      ::unlink((folder + "/" + recordName).c_str());
      WriteRecord(folder + "/" + recordName, uint32_t(server.Pid()), 1, 0666);
      ::symlink(foreignServer.c_str(), (folder + "/" + recordName + ".socket").c_str());
    }
    std::string refused = c.Refused;
    if (refused == "record") {
      refused = own.Path() + "/" + recordName;
    } else if (!refused.empty()) {
      refused = temp.Path() + "/vorelle-" + uid;
    }

    TcyAppInstances guard(id);
    int requests = 0;
    QElapsedTimer took;
    took.start();
    EXPECT_TRUE(guard.Activate(nullptr));
    EXPECT_LT(took.elapsed(), 20000) << "the guard hung";
    EXPECT_TRUE(guard.IsFirstInstance());
    EXPECT_EQ(guard.RefusedFolder().toStdString(), refused);
    EXPECT_EQ(server.Connections(), 0) << "the guard spoke to another user's server";
    if (c.Guarded) {
      // It runs in a folder of the user's own and serves a later copy.
      EXPECT_EQ(guard.RecordPath().toStdString(), temp.Path() + "/vorelle-" + uid + "/" + recordName);
      QObject::connect(&guard, &TcyAppInstances::ActivationRequested, [&] { ++requests; });
      EXPECT_FALSE(RunBesideEventLoop([&] { return TcyAppInstances(id).Activate(nullptr); }));
      EXPECT_EQ(requests, 1);
    }
  }
}

// The real program of another user, running or stopped, beside the
// user's own guard in the same temporary folder; the other user's socket
// goes when that program is ended by SIGTERM.
TEST_F(AppInstances, AnotherUsersRunningOrStoppedCopyDoesNotStopTheUsersOwn) {
  REQUIRE_SECOND_USER();
  if (!TestSupport::HaveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed: cannot start a second user's copy";
  const QString program = UiTest::AppBuildDir() + QStringLiteral("/vorelle");
  if (!QFile::exists(program)) GTEST_SKIP() << "the program " << program.toStdString() << " is not built";
  {
    // A build in a folder closed to other users cannot be started as nobody.
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(Nobody),
                                            QStringLiteral("--regid=%1").arg(Nobody), QStringLiteral("--clear-groups"),
                                            QStringLiteral("--"), QStringLiteral("test"), QStringLiteral("-x"), program});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
      GTEST_SKIP() << "the user nobody cannot run " << program.toStdString()
                   << " (a folder on its path is closed to other users)";
  }
  const QString theirName = QStringLiteral("CYAPPINSTOstrevoVorelle-%1.socket").arg(Nobody);
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    TShortDir temp(01777);
    TShortDir home(0755);
    ASSERT_EQ(::chown(home.Path().c_str(), Nobody, Nobody), 0);
    TScopedEnv tmpdir("TMPDIR", temp.Path().c_str());
    TScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);

    QProcess theirs;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", temp.QPath());
    env.insert("HOME", home.QPath());
    env.insert("XDG_CONFIG_HOME", home.QPath() + QStringLiteral("/config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    theirs.setProcessEnvironment(env);
    theirs.setWorkingDirectory(home.QPath());
    theirs.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(Nobody),
                                             QStringLiteral("--regid=%1").arg(Nobody), QStringLiteral("--clear-groups"),
                                             QStringLiteral("--"), program});
    ASSERT_TRUE(theirs.waitForStarted(10000));
    const std::string theirSocket =
        temp.Path() + "/vorelle-" + std::to_string(Nobody) + "/" + theirName.toStdString();
    QElapsedTimer timer;
    timer.start();
    while (!fs::exists(theirSocket) && timer.elapsed() < 60000 && theirs.state() == QProcess::Running)
      QTest::qWait(50);
    ASSERT_TRUE(fs::exists(theirSocket)) << theirs.readAllStandardError().toStdString();
    if (stopped) ::kill(pid_t(theirs.processId()), SIGSTOP);

    TcyAppInstances mine(QStringLiteral("OstrevoVorelle"));
    int requests = 0;
    QObject::connect(&mine, &TcyAppInstances::ActivationRequested, [&] { ++requests; });
    QElapsedTimer took;
    took.start();
    EXPECT_TRUE(mine.Activate(nullptr));
    EXPECT_LT(took.elapsed(), 20000) << "the guard hung";
    EXPECT_TRUE(mine.RefusedFolder().isEmpty()) << mine.RefusedFolder().toStdString();
    EXPECT_EQ(mine.RecordPath().toStdString(),
              temp.Path() + "/vorelle-" + std::to_string(::geteuid()) + "/CYAPPINSTOstrevoVorelle-" +
                  std::to_string(::geteuid()));
    EXPECT_FALSE(RunBesideEventLoop([&] { return TcyAppInstances(QStringLiteral("OstrevoVorelle")).Activate(nullptr); }));
    EXPECT_EQ(requests, 1);

    if (stopped) ::kill(pid_t(theirs.processId()), SIGCONT);
    theirs.terminate();
    if (!theirs.waitForFinished(20000)) {
      theirs.kill();
      theirs.waitForFinished(10000);
    }
    EXPECT_FALSE(fs::exists(theirSocket)) << "a socket stayed behind after SIGTERM";
  }
}
