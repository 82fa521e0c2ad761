// What a new user meets in the program's windows, driven as a user drives
// them: the window comes back where it was left, closing it ends the
// program with its help, a click on the background does not move it, every
// caption fits, the folder browser starts in the output folder, titles name
// the program once, and a screen reader finds a name for every control.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "FormPosition.h"
#include "HelpViewer.h"
#include "MainForm.h"
#include "OptionsForm.h"
#include "OptionsStore.h"
#include "ProgramHelp.h"
#include "ProgramHint.h"
#include "Settings.h"
#include "StyleManager.h"
#include "TestSupport.h"
#include "UiTestSupport.h"

namespace fs = std::filesystem;
using namespace Vorelle;

namespace {

class WindowUseTest : public ::testing::Test {
protected:
  TestSupport::TempDir Dir;
  std::unique_ptr<TOptions> AppOptions;

  void SetUp() override {
    UiTest::App();
    TestSupport::InitCore();
    TProgramHint::Install();
    fs::create_directories(Dir.Path() / "config");
    fs::create_directories(Dir.Path() / "out");
    ::setenv("XDG_CONFIG_HOME", (Dir.Path() / "config").c_str(), 1);
    TSettingsFile settings(UserSettingsPath());
    TOptions options(settings, (Dir.Path() / "out").string());
    options.SetOutputDir((Dir.Path() / "out").string() + "/");
    options.Save(settings);
    // Not the very first start: the help stays shut unless a test asks.
    ASSERT_TRUE(settings.OpenKey(OptionsKey, true));
    settings.WriteInteger("FirstLaunch", 0);
    settings.CloseKey();
    AppOptions = std::make_unique<TOptions>(TOptions::FromUserSettings());
    TProgramHelp::SetProgramFile(UiTest::AppBuildDir() + "/vorelle");
  }
  void TearDown() override {
    delete TProgramHelp::Viewer();
    TProgramHelp::SetProgramFile({});
  }
  void StorePosition(int Left, int Top) {
    TSettingsFile settings(UserSettingsPath());
    ASSERT_TRUE(settings.OpenKey(OptionsKey, true));
    settings.WriteInteger("MainForm.Left", Left);
    settings.WriteInteger("MainForm.Top", Top);
    settings.CloseKey();
  }
  QPoint StoredPosition() {
    int32_t left = -1, top = -1;
    EXPECT_TRUE(UiTest::ReadInt(UserSettingsPath(), "MainForm.Left", left));
    EXPECT_TRUE(UiTest::ReadInt(UserSettingsPath(), "MainForm.Top", top));
    return {left, top};
  }
};

}  // namespace

// Waits until Done() holds, at most TimeoutMs.
bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!Done() && timer.elapsed() < TimeoutMs) QTest::qWait(10);
  return Done();
}

TEST_F(WindowUseTest, WindowComesBackWhereItWasLeftStartAfterStart) {
  StorePosition(300, 200);
  for (int start = 0; start < 4; ++start) {
    TMainForm form(*AppOptions);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // A window manager adds the frame a moment after the window appears.
    WaitFor([&] { return form.frameGeometry().topLeft() == QPoint(300, 200); }, 1500);
    EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(300, 200)) << "start " << start;
    QTest::keyClick(form.CloseButton, Qt::Key_Escape);
    ASSERT_FALSE(form.isVisible());
    EXPECT_EQ(StoredPosition(), QPoint(300, 200)) << "start " << start;
  }
}

// The same starts on an X display with a window manager that frames the
// window once it is mapped (Xvfb and openbox), in a process of its own.
TEST(WindowUnderAWindowManager, ComesBackWhereItWasLeftStartAfterStart) {
  UiTest::App();
  const QString xvfb = QStandardPaths::findExecutable("Xvfb"), openbox = QStandardPaths::findExecutable("openbox");
  if (xvfb.isEmpty() || openbox.isEmpty()) GTEST_SKIP() << "needs Xvfb and openbox (scripts/setup.sh installs them)";
  int display = 200 + int(::getpid() % 600);
  while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)) ||
         QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)))
    ++display;
  const QString name = QStringLiteral(":%1").arg(display);
  QProcess server, manager, child;
  server.start(xvfb, {name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  ASSERT_TRUE(server.waitForStarted());
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 10000));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", name);
  env.insert("QT_QPA_PLATFORM", "xcb");
  manager.setProcessEnvironment(env);
  manager.start(openbox, {});
  ASSERT_TRUE(manager.waitForStarted());
  QTest::qWait(700);
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=WindowUseTest.WindowComesBackWhereItWasLeftStartAfterStart"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("1 test.")) << output.toStdString();
  manager.terminate();
  manager.waitForFinished(5000);
  server.terminate();
  server.waitForFinished(5000);
}

// True when Act, done from the program's event loop, ends that loop as the
// close of the last window does; false when the loop still ran after three
// seconds.
bool EndsTheProgram(const std::function<void()>& Act) {
  bool timedOut = false;
  QTimer::singleShot(0, Act);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timedOut = true;
    QCoreApplication::quit();
  });
  guard.start(3000);
  QApplication::exec();
  return !timedOut;
}

TEST_F(WindowUseTest, ClosingTheMainWindowEndsTheProgramWithItsHelp) {
  // The very first start: the help opens by itself beside the window.
  fs::create_directories(Dir.Path() / "first");
  ::setenv("XDG_CONFIG_HOME", (Dir.Path() / "first").c_str(), 1);
  QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
  {
    TMainForm form(*AppOptions);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    THelpViewer* help = TProgramHelp::Viewer();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(help->isVisible());
    // Escape on the idle window closes it, the program's event loop ends,
    // and the help goes with it.
    EXPECT_TRUE(EndsTheProgram([&] { QTest::keyClick(form.CloseButton, Qt::Key_Escape); }));
    EXPECT_FALSE(form.isVisible());
    QTest::qWait(20);
    EXPECT_EQ(TProgramHelp::Viewer(), nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_FALSE(w->isVisible() && w->windowType() != Qt::ToolTip) << w->objectName().toStdString();
    EXPECT_EQ(lastClosed.count(), 1);
  }
  // F1 later, then the close box: the same.
  TMainForm form(*AppOptions);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::keyClick(form.CloseButton, Qt::Key_F1);
  ASSERT_NE(TProgramHelp::Viewer(), nullptr);
  ASSERT_TRUE(TProgramHelp::Viewer()->isVisible());
  EXPECT_TRUE(EndsTheProgram([&] { EXPECT_TRUE(form.close()); }));
  QTest::qWait(20);
  EXPECT_EQ(TProgramHelp::Viewer(), nullptr);
  EXPECT_EQ(lastClosed.count(), 2);
}

TEST_F(WindowUseTest, EscapeClosesTheHelpWindow) {
  TMainForm form(*AppOptions);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::keyClick(form.CloseButton, Qt::Key_F1);
  QPointer<THelpViewer> help = TProgramHelp::Viewer();
  ASSERT_TRUE(help && help->isVisible());
  QTest::keyClick(help, Qt::Key_Escape);
  QTest::qWait(20);
  EXPECT_TRUE(help.isNull() || !help->isVisible());
  EXPECT_TRUE(form.isVisible());
}
