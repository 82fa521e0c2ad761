// Files from anywhere: the desktop entry offers the program for every image
// type it reads and passes the files; `vorelle FILE...` converts them in a
// new window, or in the window that is open already (a second copy hands
// them over and ends with status 0); --help and --version answer on the
// terminal without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMimeDatabase>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <filesystem>
#include <set>

#include "Imaging.h"
#include "OptionsStore.h"
#include "TestSupport.h"
#include "UiTestSupport.h"

namespace fs = std::filesystem;

namespace {

const QString SourceDir = QStringLiteral(VORELLE_SOURCE_DIR);

QString Program() { return UiTest::AppBuildDir() + QStringLiteral("/vorelle"); }

// The desktop entry's value of Key.
QString DesktopValue(const QString& Key) {
  QFile file(SourceDir + QStringLiteral("/app/program/desktop/com.ostrevo.Vorelle.desktop"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith((Key + QLatin1Char('=')).toUtf8())) return QString::fromUtf8(line.mid(Key.size() + 1));
  return {};
}

bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!Condition()) {
    if (timer.elapsed() > TimeoutMs) return false;
    QTest::qWait(50);
  }
  return true;
}

void EndProcess(QProcess& Process) {
  if (Process.state() == QProcess::NotRunning) return;
  Process.terminate();
  if (!Process.waitForFinished(20000)) {
    Process.kill();
    Process.waitForFinished(10000);
  }
}

}  // namespace

TEST(OpenWith, DesktopEntryOffersEveryReadableImageTypeAndPassesFiles) {
  UiTest::App();
  TestSupport::InitCore();
  EXPECT_EQ(DesktopValue(QStringLiteral("Exec")), QStringLiteral("vorelle %F"));
  const QStringList listed = DesktopValue(QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
  auto isListed = [&](const QString& Type) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const QString& L) { return L.compare(Type, Qt::CaseInsensitive) == 0; });
  };

  // Every image type the MIME database gives a readable mask is offered,
  // and nothing the database gives is not an image (".img" is also a disk
  // image, ".jpx" also a project file).
  QMimeDatabase mime;
  std::set<QString> derived;  // the types and aliases the masks lead to
  std::set<QString> extensions;
  for (int32_t i = 0; i < Imaging::HandlerCount(); ++i) {
    const Imaging::TImageFileFormat* handler = Imaging::HandlerAtIndex(i);
    if (!handler->CanLoad()) continue;
    for (const std::string& mask : handler->Masks()) {
      if (mask.rfind("*.", 0) != 0) continue;
      const QString ext = QString::fromStdString(mask.substr(2)).toLower();
      extensions.insert(ext);
      for (const QMimeType& type : mime.mimeTypesForFileName(QStringLiteral("x.") + ext)) {
        const bool image = type.name().startsWith(QStringLiteral("image/")) || type.name() == QStringLiteral("video/x-mng");
        EXPECT_EQ(isListed(type.name()), image) << mask << " " << type.name().toStdString();
        derived.insert(type.name().toLower());
        for (const QString& alias : type.aliases()) derived.insert(alias.toLower());
      }
    }
  }
  EXPECT_TRUE(isListed(QStringLiteral("image/png")) && isListed(QStringLiteral("image/jpeg")) &&
              isListed(QStringLiteral("image/tiff")));
  // Every type offered belongs to a readable mask: through the database,
  // or (for names newer than the database here) by its extension.
  const std::map<QString, QString> newer = {{QStringLiteral("image/apng"), QStringLiteral("apng")},
                                            {QStringLiteral("image/x-portable-arbitrarymap"), QStringLiteral("pam")},
                                            {QStringLiteral("image/x-portable-floatmap"), QStringLiteral("pfm")},
                                            {QStringLiteral("image/jxl"), QStringLiteral("jxl")},
                                            {QStringLiteral("image/qoi"), QStringLiteral("qoi")}};
  for (const QString& type : listed) {
    auto known = newer.find(type);
    if (known != newer.end() && !mime.mimeTypeForName(type).isValid())
      EXPECT_TRUE(extensions.count(known->second)) << type.toStdString();
    else
      EXPECT_TRUE(derived.count(type.toLower())) << type.toStdString() << " is no type of a readable mask";
  }

  if (!TestSupport::HaveProgram("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  std::string output;
  EXPECT_EQ(TestSupport::RunCommand("desktop-file-validate '" + SourceDir.toStdString() +
                                        "/app/program/desktop/com.ostrevo.Vorelle.desktop' 2>&1",
                                    &output),
            0)
      << output;
}

TEST(OpenWith, HelpAndVersionAnswerOnTheTerminalWithoutADisplay) {
  UiTest::App();
  if (!QFile::exists(Program())) GTEST_SKIP() << "the program " << Program().toStdString() << " is not built";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A window would need this platform, which has no display to go to.
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  struct TCase {
    QStringList Arguments;
    int Status;
    const char* Stdout;
  };
  const TCase cases[] = {
      {{QStringLiteral("--help")}, 0, "Usage: vorelle [FILE]...\n"},
      {{QStringLiteral("x.png"), QStringLiteral("-h")}, 0, "Usage: vorelle [FILE]...\n"},
      {{QStringLiteral("--version")}, 0, "vorelle "},
  };
  for (const TCase& c : cases) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(Program(), c.Arguments);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), c.Status) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(process.readAllStandardOutput().startsWith(c.Stdout)) << c.Arguments.join(' ').toStdString();
  }

  // An unknown option is a usage error (on a platform that can start).
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(Program(), {QStringLiteral("--frobnicate")});
  ASSERT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_TRUE(process.readAllStandardError().contains("unknown option '--frobnicate'"));
}

// A user opens a file with Vorelle (a new window converts it), then opens
// another while that window is open: the second copy hands it over, ends
// with status 0, and the first window converts it. Both copies have their
// own runtime and settings folders, so a copy the developer has open never
// meets them.
TEST(OpenWith, SecondVorelleFileConvertsInTheFirstWindow) {
  UiTest::App();
  // The output formats the options store lists come from the imaging core.
  TestSupport::InitCore();
  if (!QFile::exists(Program())) GTEST_SKIP() << "the program " << Program().toStdString() << " is not built";
  TestSupport::TempDir dir;
  char runtimeName[] = "/tmp/vow-XXXXXX";  // socket paths are short
  ASSERT_NE(::mkdtemp(runtimeName), nullptr);
  const std::string runtime = runtimeName;
  struct TRemove {
    std::string Path;
    ~TRemove() {
      std::error_code ec;
      fs::remove_all(Path, ec);
    }
  } removeRuntime{runtime};
  const fs::path out = dir.Path() / "out", config = dir.Path() / "config";
  fs::create_directories(out);
  fs::create_directories(dir.Path() / "home");

  // The options: BMP only (every run reads them afresh), nothing opened at
  // the end.
  auto storeFormats = [&](const std::set<std::string>& Formats) {
    Vorelle::TSettingsFile settings((config / "vorelle" / "settings.conf").string());
    Vorelle::TOptions options(settings, out.string());
    options.SetOutputDir(out.string());
    options.SetOpenOutDir(false);
    options.SetLaunchLog(false);
    options.SetCloseAtEnd(false);
    ASSERT_FALSE(options.ImgFormats().empty());
    for (Vorelle::TFormatEntry& entry : options.ImgFormats()) entry.Flag = Formats.count(entry.Ext) ? 1 : 0;
    options.Save(settings);
  };
  storeFormats({"bmp"});

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(config.string()));
  env.insert("HOME", QString::fromStdString((dir.Path() / "home").string()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  const QString samples = SourceDir + QStringLiteral("/samples");
  const fs::path converted = out / "Converted Images";
  const std::string socket = runtime + "/CYAPPINSTOstrevoVorelle-" + std::to_string(::geteuid()) + ".socket";
  auto bmpWritten = [&](const char* Input) {
    const fs::path file = converted / Input / (fs::path(Input).stem().string() + ".bmp");
    return [file] { return fs::exists(file) && TestSupport::ReadFileBytes(file).size() > 2; };
  };

  // No copy runs: a new window converts the file given to it.
  QProcess first;
  first.setProcessEnvironment(env);
  first.setWorkingDirectory(samples);
  first.start(Program(), {QStringLiteral("sample.png")});
  ASSERT_TRUE(first.waitForStarted(10000));
  EXPECT_TRUE(WaitFor(bmpWritten("sample.png"), 60000)) << first.readAllStandardError().toStdString();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, 30000));
  EXPECT_EQ(first.state(), QProcess::Running);

  // A second copy with a file, started elsewhere, relative path: handed
  // over, status 0, converted by the first window.
  QProcess second;
  const fs::path secondReport = dir.Path() / "second.txt";
  env.insert("VORELLE_STARTUP_REPORT", QString::fromStdString(secondReport.string()));
  second.setProcessEnvironment(env);
  second.setWorkingDirectory(samples + QStringLiteral("/.."));
  second.start(Program(), {QStringLiteral("samples/sample.gif")});
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_TRUE(WaitFor(bmpWritten("sample.gif"), 60000)) << first.readAllStandardError().toStdString();
  const std::vector<uint8_t> bmp = TestSupport::ReadFileBytes(converted / "sample.gif" / "sample.bmp");
  ASSERT_GE(bmp.size(), 2u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(first.state(), QProcess::Running);
  // The second copy never showed a window.
  EXPECT_FALSE(fs::exists(secondReport));

  // While the first window is busy with a long run, a copy with a file
  // address (as some launchers pass it) hands it over and ends with status
  // 0 at once; the window converts it as its next run.
  const fs::path large = dir.Path() / "large.bmp";
  {
    Imaging::TImageData image = TestSupport::RandomImage(2000, 1500, Imaging::fmtR8G8B8, 3);
    ASSERT_TRUE(Imaging::WriteImageFile(large.string(), image));
    Imaging::ReleaseImage(image);
  }
  storeFormats({"bmp", "jpg", "png"});
  QStringList many;
  for (int i = 0; i < 24; ++i) many << QString::fromStdString(large.string());
  QProcess busy;
  busy.setProcessEnvironment(env);
  busy.start(Program(), many);
  ASSERT_TRUE(busy.waitForFinished(60000));
  EXPECT_EQ(busy.exitCode(), 0) << busy.readAllStandardError().toStdString();
  ASSERT_TRUE(WaitFor(bmpWritten("large.bmp"), 60000));
  QProcess third;
  third.setProcessEnvironment(env);
  third.start(Program(), {QStringLiteral("file://") + samples + QStringLiteral("/sample.pcx")});
  ASSERT_TRUE(third.waitForFinished(60000));
  EXPECT_EQ(third.exitCode(), 0) << third.readAllStandardError().toStdString();
  EXPECT_TRUE(third.readAllStandardError().isEmpty());
  // A mark of the moment the copy ended, on the clock of the file system.
  const fs::path mark = dir.Path() / "handed-over";
  TestSupport::WriteFileBytes(mark, {1});
  EXPECT_TRUE(WaitFor(bmpWritten("sample.pcx"), 120000)) << first.readAllStandardError().toStdString() << [&] {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(converted)) all += e.path().string() + "\n";
    return all;
  }();
  EXPECT_EQ(first.state(), QProcess::Running);
  // The long run was still writing after the copy had ended, and the file
  // came after it, as a run of its own (the last log names it alone).
  const fs::path lastOfLongRun = converted / "large.bmp (24)" / "large.bmp";
  ASSERT_TRUE(fs::exists(lastOfLongRun));
  EXPECT_GT(fs::last_write_time(lastOfLongRun), fs::last_write_time(mark));
  EXPECT_GE(fs::last_write_time(converted / "sample.pcx" / "sample.bmp"), fs::last_write_time(lastOfLongRun));
  std::string logText;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::vector<uint8_t> log = TestSupport::ReadFileBytes(converted / "Vorelle.log");
        logText.assign(log.begin(), log.end());
        return logText.find("sample.pcx") != std::string::npos;
      },
      60000))
      << logText;
  EXPECT_EQ(logText.find("large.bmp"), std::string::npos) << logText;

  // Ended by SIGTERM, the first copy leaves no socket behind.
  EndProcess(first);
  EXPECT_FALSE(fs::exists(socket));
}
