// What a new user meets in the program's windows, driven as a user drives
// them: the window comes back where it was left, closing it ends the
// program with its help, a click on the background does not move it, every
// caption fits, the folder browser starts in the output folder, titles name
// the program once, and a screen reader finds a name for every control.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "FormPosition.h"
#include "HelpViewer.h"
#include "LocalizationModule.h"
#include "Localizer.h"
#include "MainForm.h"
#include "OptionsForm.h"
#include "OutputSettingsPage.h"
#include "OptionsStore.h"
#include "ProgramHelp.h"
#include "ProgramHint.h"
#include "ProgramIdentity.h"
#include "Settings.h"
#include "StyleManager.h"
#include "WindowMover.h"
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

namespace {

// Counts the moves handed to the window system, which takes them when
// Taken (else the window follows the pointer itself).
struct TSystemMoves {
  int Count = 0;
  std::function<bool(QWindow*)> Saved = TWindowMover::SystemMove();
  explicit TSystemMoves(bool Taken) {
    TWindowMover::SystemMove() = [this, Taken](QWindow*) {
      ++Count;
      return Taken;
    };
  }
  ~TSystemMoves() { TWindowMover::SystemMove() = Saved; }
};

}  // namespace

TEST_F(WindowUseTest, AClickOnTheBackgroundDoesNotMoveTheWindow) {
  TMainForm form(*AppOptions);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  for (QWidget* surface : {static_cast<QWidget*>(&form), static_cast<QWidget*>(form.NoteStaticText),
                           static_cast<QWidget*>(form.ImagesProgressBar)}) {
    const std::string name = surface->objectName().toStdString();
    TSystemMoves moves(true);
    const QPoint at = surface == &form ? QPoint(180, 100) : QPoint(5, 5);
    // A press and release within a few milliseconds, then the pointer goes
    // on without a button.
    QTest::mousePress(surface, Qt::LeftButton, {}, at);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at, 5);
    EXPECT_EQ(moves.Count, 0) << name;
    const QPoint before = form.frameGeometry().topLeft();
    QTest::mouseMove(surface, at + QPoint(40, 30));
    EXPECT_EQ(moves.Count, 0) << name;
    EXPECT_EQ(form.frameGeometry().topLeft(), before) << name;
    // A small tremble of the hand while pressing is still a click.
    QTest::mousePress(surface, Qt::LeftButton, {}, at);
    QTest::mouseMove(surface, at + QPoint(1, 1));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at + QPoint(1, 1));
    EXPECT_EQ(moves.Count, 0) << name;
    // A real drag hands the move to the window system, once.
    QTest::mousePress(surface, Qt::LeftButton, {}, at);
    QTest::mouseMove(surface, at + QPoint(20, 15));
    QTest::mouseMove(surface, at + QPoint(30, 25));
    EXPECT_EQ(moves.Count, 1) << name;
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at + QPoint(30, 25));
  }
  // Buttons are pressed, not dragged.
  TSystemMoves moves(true);
  QTest::mousePress(form.OptionsButton, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseMove(form.OptionsButton, QPoint(5, 60));
  EXPECT_EQ(moves.Count, 0);
  // Released off the button: no click either.
  QTest::mouseRelease(form.OptionsButton, Qt::LeftButton, {}, QPoint(5, 60));
}

TEST_F(WindowUseTest, WhereTheWindowSystemCannotMoveItTheWindowFollowsOnlyWhileTheButtonIsHeld) {
  TMainForm form(*AppOptions);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  TSystemMoves moves(false);
  const QPoint start = form.pos();
  QTest::mousePress(&form, Qt::LeftButton, {}, QPoint(180, 100));
  QTest::mouseRelease(&form, Qt::LeftButton, {}, QPoint(180, 100), 5);
  QTest::mouseMove(&form, QPoint(240, 130));
  EXPECT_EQ(form.pos(), start);

  QTest::mousePress(&form, Qt::LeftButton, {}, QPoint(180, 100));
  QMouseEvent drag(QEvent::MouseMove, QPointF(180, 100), form.mapToGlobal(QPointF(180, 100)) + QPointF(50, 40),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &drag);
  EXPECT_EQ(form.pos(), start + QPoint(50, 40));
  QTest::mouseRelease(&form, Qt::LeftButton, {}, QPoint(180, 100));
  const QPoint left = form.pos();
  QMouseEvent after(QEvent::MouseMove, QPointF(10, 10), form.mapToGlobal(QPointF(10, 10)) + QPointF(90, 90),
                    Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &after);
  EXPECT_EQ(form.pos(), left);
}

TEST_F(WindowUseTest, AClickOnTheOptionsBackgroundDoesNotMoveTheDialog) {
  TOptionsForm dialog(*AppOptions);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QWidget* outputPage = dialog.OutputTab->ScrollArea->widget();
  for (QWidget* surface : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(dialog.BehaviourTab),
                           static_cast<QWidget*>(dialog.OutputDirLabel), outputPage}) {
    if (surface == outputPage) dialog.OptionsPageControl->setCurrentWidget(dialog.OutputTab);
    TSystemMoves moves(true);
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(3, 3), 5);
    QTest::mouseMove(surface, QPoint(60, 40));
    EXPECT_EQ(moves.Count, 0) << surface->objectName().toStdString();
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseMove(surface, QPoint(40, 30));
    EXPECT_EQ(moves.Count, 1) << surface->objectName().toStdString();
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(40, 30));
  }
}

namespace {

QString CatalogFile() { return UiTest::AppBuildDir() + QStringLiteral("/I18n/vorelle.i18n"); }

QStringList ShippedLanguages() {
  QStringList languages{"en-US"};
  QDir dir(QString::fromStdString((TestSupport::SourceDir() / "app" / "program" / "I18n").string()));
  for (const QString& file : dir.entryList({QStringLiteral("*.po")}, QDir::Files, QDir::Name))
    languages << file.chopped(3);
  return languages;
}

// Every caption of Window that is cut: a check box, label or button
// narrower than its text, a wrapped text taller than its place, or a control
// reaching out of its parent.
QStringList ClippedCaptions(QWidget& Window) {
  QStringList clipped;
  for (QWidget* w : Window.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&Window) || w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    auto* label = qobject_cast<QLabel*>(w);
    auto* button = qobject_cast<QAbstractButton*>(w);
    if (!label && !button) continue;
    const QString text = label ? label->text() : button->text();
    if (text.isEmpty()) continue;
    const QRect inParent = w->parentWidget()->rect();
    bool fits = inParent.contains(w->geometry());
    if (label && label->wordWrap())
      fits = fits && label->heightForWidth(label->width()) <= label->height();
    else if (qobject_cast<QPushButton*>(w))
      // A push button's own hint asks for room to spare; its text needs
      // its width and a small margin on both sides.
      fits = fits && w->fontMetrics().horizontalAdvance(text) + 8 <= w->width();
    else
      fits = fits && w->sizeHint().width() <= w->width();
    if (!fits)
      clipped << QStringLiteral("%1 \"%2\" (%3 of %4 px)")
                     .arg(w->objectName(), text)
                     .arg(w->sizeHint().width())
                     .arg(w->width());
  }
  return clipped;
}

}  // namespace

TEST_F(WindowUseTest, EveryCaptionFitsInEveryShippedLanguage) {
  ASSERT_TRUE(QFile::exists(CatalogFile())) << CatalogFile().toStdString();
  I18n::TLocalizationModule module(nullptr, CatalogFile());
  for (const QString& language : ShippedLanguages()) {
    // The language as the user saved it; the main window takes it.
    AppOptions->SetLanguage(language.toStdString());
    AppOptions->SaveToUserSettings();
    TMainForm form(*AppOptions);
    ASSERT_TRUE(module.Localizer()->Culture()) << language.toStdString();
    ASSERT_EQ(QString::fromUtf8(module.Localizer()->Culture()->Locale), language);
    TOptionsForm dialog(*AppOptions, &form);
    form.show();
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    for (int page = 0; page < dialog.OptionsPageControl->count(); ++page) {
      dialog.OptionsPageControl->setCurrentIndex(page);
      QTest::qWait(10);
      EXPECT_EQ(ClippedCaptions(dialog).join("; ").toStdString(), "")
          << language.toStdString() << " scale " << qgetenv("QT_SCALE_FACTOR").toStdString();
    }
    // Every format's settings fit across the output page, without a
    // horizontal scroll bar.
    dialog.OptionsPageControl->setCurrentWidget(dialog.OutputTab);
    for (int i = 0; i < dialog.OutputTab->FormatComboBox->count(); ++i) {
      dialog.OutputTab->FormatComboBox->setCurrentIndex(i);
      QTest::qWait(10);
      EXPECT_EQ(ClippedCaptions(dialog).join("; ").toStdString(), "")
          << language.toStdString() << " " << dialog.OutputTab->SelectedGroup().toStdString();
      EXPECT_LE(dialog.OutputTab->ScrollArea->widget()->minimumSizeHint().width(),
                dialog.OutputTab->ScrollArea->viewport()->width())
          << language.toStdString() << " " << dialog.OutputTab->SelectedGroup().toStdString();
    }
    // Every output format's entry shows whole beside the list's scroll bar,
    // with nothing to scroll sideways.
    dialog.OptionsPageControl->setCurrentWidget(dialog.FormatsTab);
    QTest::qWait(10);
    QListWidget* formats = dialog.FormatsCheckListBox;
    ASSERT_GE(formats->count(), 20);
    EXPECT_FALSE(formats->horizontalScrollBar()->isVisible()) << language.toStdString();
    for (int i = 0; i < formats->count(); ++i) {
      const QModelIndex index = formats->model()->index(i, 0);
      const QRect shown = formats->visualRect(index);
      EXPECT_LE(formats->sizeHintForIndex(index).width(), formats->viewport()->width())
          << language.toStdString() << " " << formats->item(i)->text().toStdString();
      EXPECT_TRUE(formats->viewport()->rect().adjusted(0, -10000, 0, 10000).contains(shown))
          << language.toStdString() << " " << formats->item(i)->text().toStdString();
    }
    // The tabs show their whole captions too.
    QTabBar* tabs = dialog.OptionsPageControl->tabBar();
    for (int i = 0; i < tabs->count(); ++i)
      EXPECT_GE(tabs->tabRect(i).width(), tabs->fontMetrics().horizontalAdvance(tabs->tabText(i)))
          << language.toStdString() << " tab " << i;
    EXPECT_EQ(ClippedCaptions(form).join("; ").toStdString(), "") << language.toStdString();
  }
  module.Localizer()->SetCultureName("en-US");
}

// The same at twice the size, as on a screen scaled by 2, in a process of
// its own (the scale is fixed when the program starts).
TEST(WindowAtDoubleScale, EveryCaptionFitsInEveryShippedLanguage) {
  UiTest::App();
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) GTEST_SKIP() << "already scaled";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_SCALE_FACTOR", "2");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=WindowUseTest.EveryCaptionFitsInEveryShippedLanguage"});
  ASSERT_TRUE(child.waitForFinished(120000));
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("1 test.")) << output.toStdString();
}

TEST_F(WindowUseTest, FolderBrowserStartsInTheOutputFolderShown) {
  fs::create_directories(Dir.Path() / "shown" / "deeper");
  const QString stored = QString::fromStdString((Dir.Path() / "out").string());
  const QString shown = QString::fromStdString((Dir.Path() / "shown").string());
  TOptionsForm dialog(*AppOptions);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  struct {
    QString Typed;
    QString Start;
  } table[] = {
      {stored + "/", stored},                      // as the dialog opened
      {shown, shown},                              // typed by the user
      {shown + "/deeper/not yet/", shown + "/deeper"},  // the nearest folder that exists
      {"   ", stored},                             // blank: the stored folder
  };
  for (const auto& row : table) {
    dialog.OutputDirEdit->setText(row.Typed);
    QString start;
    QTimer::singleShot(50, [&] {
      if (auto* browser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        start = browser->directory().absolutePath();
        browser->reject();
      }
    });
    QTest::mouseClick(dialog.SelectOutputDirButton, Qt::LeftButton);
    EXPECT_EQ(start, row.Start) << row.Typed.toStdString();
    EXPECT_EQ(dialog.OutputDirEdit->text(), row.Typed);
  }
}

namespace {

// A window's title as the desktop shows it: Qt adds " — " and the display
// name to a title that does not end with it, once a display name is set.
QString ShownTitle(const QString& Title) {
  const QString display = QGuiApplication::applicationDisplayName();
  if (display == QCoreApplication::applicationName() || Title.endsWith(display)) return Title;
  return Title + QString::fromUtf8(" \u2014 ") + display;
}

// The desktop entry's keys and values.
QMap<QString, QString> DesktopEntry() {
  QMap<QString, QString> keys;
  QFile file(QString::fromStdString((TestSupport::SourceDir() / "app" / "program" / "desktop" / "com.ostrevo.Vorelle.desktop").string()));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  for (const QString& line : QString::fromUtf8(file.readAll()).split('\n'))
    if (int eq = line.indexOf('='); eq > 0) keys[line.left(eq)] = line.mid(eq + 1);
  return keys;
}

}  // namespace

TEST_F(WindowUseTest, TitlesNameTheProgramOnceAndTheDesktopEntryFindsTheWindows) {
  const QString savedName = QCoreApplication::applicationName();
  SetProgramIdentity();
  TMainForm form(*AppOptions);
  form.show();
  TOptionsForm dialog(*AppOptions, &form);
  QTest::keyClick(form.CloseButton, Qt::Key_F1);
  ASSERT_NE(TProgramHelp::Viewer(), nullptr);
  for (QWidget* window : {static_cast<QWidget*>(&form), static_cast<QWidget*>(&dialog),
                          static_cast<QWidget*>(TProgramHelp::Viewer())}) {
    const QString shown = ShownTitle(window->windowTitle());
    EXPECT_EQ(shown.count("Vorelle"), 1) << shown.toStdString();
  }
  EXPECT_EQ(ShownTitle(dialog.windowTitle()), "Vorelle - Options");

  // The window class on X11 is the application name: the entry names it.
  const QMap<QString, QString> entry = DesktopEntry();
  EXPECT_EQ(entry.value("StartupWMClass"), QCoreApplication::applicationName());
  EXPECT_EQ(QGuiApplication::desktopFileName(), "com.ostrevo.Vorelle");
  // A name and a comment in every shipped language.
  for (const QString& language : ShippedLanguages()) {
    if (language == "en-US") continue;
    const QString region = QString(language).replace('-', '_'), primary = language.section('-', 0, 0);
    for (const char* key : {"GenericName", "Comment"}) {
      const bool has = entry.contains(QStringLiteral("%1[%2]").arg(key, region)) ||
                       entry.contains(QStringLiteral("%1[%2]").arg(key, primary));
      EXPECT_TRUE(has) << key << " " << language.toStdString();
    }
  }
  QCoreApplication::setApplicationName(savedName);
}

namespace {

// Every control of Window that a screen reader finds without a name, or
// without the description its hint gives.
QStringList Unnamed(QWidget& Window) {
  QStringList unnamed;
  for (QWidget* w : Window.findChildren<QWidget*>()) {
    if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    if (w->window() != &Window && !qobject_cast<QMenu*>(w)) continue;  // another window's
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a) {
      unnamed << w->objectName() + " (no interface)";
      continue;
    }
    if (a->text(QAccessible::Name).trimmed().isEmpty()) unnamed << w->objectName() + " (no name)";
    if (!w->toolTip().isEmpty() && a->text(QAccessible::Description) != w->toolTip())
      unnamed << w->objectName() + " (no description)";
  }
  return unnamed;
}

QString AccessibleName(QWidget* W) { return QAccessible::queryAccessibleInterface(W)->text(QAccessible::Name); }

}  // namespace

TEST_F(WindowUseTest, AScreenReaderFindsANameForEveryControlInTheLanguageShown) {
  ASSERT_TRUE(QFile::exists(CatalogFile()));
  I18n::TLocalizationModule module(nullptr, CatalogFile());
  for (const char* language : {"en-US", "de-DE", "ar-SA"}) {
    AppOptions->SetLanguage(language);
    AppOptions->SaveToUserSettings();
    TMainForm form(*AppOptions);
    TOptionsForm dialog(*AppOptions, &form);
    form.show();
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(Unnamed(form).join(", ").toStdString(), "") << language;
    EXPECT_EQ(Unnamed(dialog).join(", ").toStdString(), "") << language;

    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&form);
    EXPECT_EQ(window->role(), QAccessible::Window) << language;
    EXPECT_EQ(window->text(QAccessible::Name), form.windowTitle());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&dialog)->role(), QAccessible::Dialog);
    // Bars, edit and lists are named after their labels, translated with them.
    EXPECT_EQ(AccessibleName(form.ImagesProgressBar), form.ImageProgressLabel->text()) << language;
    EXPECT_EQ(AccessibleName(form.FormatsProgressBar), form.FormatsProgressLabel->text()) << language;
    EXPECT_EQ(AccessibleName(dialog.OutputDirEdit), dialog.OutputDirLabel->text()) << language;
    EXPECT_EQ(AccessibleName(dialog.FormatsCheckListBox), dialog.OutputFormatsLabel->text()) << language;
    EXPECT_EQ(AccessibleName(dialog.AppThemesListBox), dialog.AppThemeLabel->text()) << language;
    // The folder button tells what it does.
    EXPECT_EQ(AccessibleName(dialog.SelectOutputDirButton), dialog.GetText(TOptionsForm::TextSelectOutputDir));
    EXPECT_NE(AccessibleName(dialog.SelectOutputDirButton), "...");
    EXPECT_EQ(AccessibleName(form.OptionsButton), form.OptionsButton->text());
    if (QString(language) == "de-DE") {
      EXPECT_EQ(AccessibleName(form.ImagesProgressBar), QString::fromUtf8("Fortschritt Bilder"));
      EXPECT_NE(AccessibleName(dialog.SelectOutputDirButton), "Select the output directory");
    }
  }
  // A language chosen while the windows are open renames them at once.
  AppOptions->SetLanguage("en-US");
  AppOptions->SaveToUserSettings();
  TMainForm form(*AppOptions);
  EXPECT_EQ(AccessibleName(form.ImagesProgressBar), "Images progress");
  module.Localizer()->SetCultureName("de-DE");
  EXPECT_EQ(AccessibleName(form.ImagesProgressBar), QString::fromUtf8("Fortschritt Bilder"));
  module.Localizer()->SetCultureName("en-US");
}

namespace {

// The largest difference in lightness between the list's background and
// any pixel of the check box of its first item.
int CheckBoxContrast(QListWidget* List) {
  const QImage image = List->viewport()->grab().toImage();
  const QRect item = List->visualItemRect(List->item(0));
  const int base = List->palette().color(QPalette::Base).lightness();
  int contrast = 0;
  // The box stands at the start of the item, before the text.
  for (int y = item.top(); y <= item.bottom(); ++y)
    for (int x = item.left(); x < item.left() + item.height(); ++x)
      contrast = std::max(contrast, std::abs(QColor(image.pixel(x, y)).lightness() - base));
  return contrast;
}

}  // namespace

TEST_F(WindowUseTest, UntickedFormatsAreVisibleInTheDarkStyle) {
  for (const char* style : {"Fusion Dark", "Fusion", "Windows"}) {
    TStyleManager::SetStyle(style);
    TOptionsForm dialog(*AppOptions);
    dialog.OptionsPageControl->setCurrentWidget(dialog.FormatsTab);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QListWidget* list = dialog.FormatsCheckListBox;
    list->item(0)->setCheckState(Qt::Unchecked);
    QTest::qWait(10);
    EXPECT_GE(CheckBoxContrast(list), 60) << style;
    // Ticked, the box stands out as well.
    list->item(0)->setCheckState(Qt::Checked);
    QTest::qWait(10);
    EXPECT_GE(CheckBoxContrast(list), 60) << style;
    if (qEnvironmentVariableIsSet("VORELLE_TEST_PICTURES"))
      dialog.grab().save(qEnvironmentVariable("VORELLE_TEST_PICTURES") + "/formats-" + style + ".png");
  }
  TStyleManager::SetStyle("Windows");
}

TEST_F(WindowUseTest, HintTextKeepsItsMarginsRightToLeft) {
  QWidget window;
  window.setLayoutDirection(Qt::RightToLeft);
  auto* label = new QLabel(QString::fromUtf8("\xD8\xAE\xD9\x8A\xD8\xA7\xD8\xB1\xD8\xA7\xD8\xAA"), &window);
  label->setToolTip(QString::fromUtf8("\xD8\xA7\xD8\xB6\xD8\xBA\xD8\xB7 \xD9\x87\xD8\xB0\xD8\xA7 \xD8\xA7\xD9\x84\xD8\xB2\xD8\xB1 "
                                      "\xD9\x84\xD8\xA5\xD8\xBA\xD9\x84\xD8\xA7\xD9\x82 \xD8\xA7\xD9\x84\xD8\xA8\xD8\xB1\xD9\x86\xD8\xA7\xD9\x85\xD8\xAC"));
  label->setGeometry(10, 10, 100, 20);
  window.resize(200, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QHelpEvent event(QEvent::ToolTip, QPoint(5, 5), label->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(label, &event);
  TProgramHint* hint = TProgramHint::Instance();
  ASSERT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->layoutDirection(), Qt::RightToLeft);
  const QImage image = hint->grab().toImage();
  const QRgb background = image.pixel(0, 0);
  int left = image.width(), right = -1, top = image.height();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != background) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y);
  // 10 pixels from the right edge (where the text starts) and the top, and
  // clear of the left edge.
  EXPECT_LE(right, image.width() - 1 - 10);
  EXPECT_GE(right, image.width() - 1 - 13);
  EXPECT_GE(left, 10);
  EXPECT_GE(top, 10);
  hint->HideHint();
}

namespace {

// Where the ellipsis at the end of Text is drawn, left or right of the
// first letter, with a paragraph of Direction.
bool EllipsisLeftOfText(const QString& Text, const QFont& Font, Qt::LayoutDirection Direction) {
  QTextLayout layout(Text, Font);
  QTextOption option;
  option.setTextDirection(Direction);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  const int dots = Text.lastIndexOf(QStringLiteral("..."));
  return line.cursorToX(dots + 3) < line.cursorToX(0) && line.cursorToX(dots) < line.cursorToX(0);
}

}  // namespace

TEST_F(WindowUseTest, ArabicEllipsisStandsAtTheEndOfTheReading) {
  I18n::TLocalizationModule module(nullptr, CatalogFile());
  AppOptions->SetLanguage("ar-SA");
  AppOptions->SaveToUserSettings();
  TMainForm form(*AppOptions);
  const QString caption = form.OptionsButton->text();
  ASSERT_TRUE(caption.contains("...")) << caption.toStdString();
  ASSERT_NE(caption, "Options...");
  // Read right to left, the ellipsis ends the caption on its left, however
  // the text is laid out.
  for (Qt::LayoutDirection direction : {Qt::RightToLeft, Qt::LeftToRight})
    EXPECT_TRUE(EllipsisLeftOfText(caption, form.OptionsButton->font(), direction)) << direction;
  module.Localizer()->SetCultureName("en-US");
}
