// The main window driven as a user drives it, on the offscreen platform:
// drops, the run on its worker thread, Cancel, the close question, Escape
// and Enter, the hints after the Options dialog, a second copy of the
// program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTabWidget>
#include <QCheckBox>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "ConversionJob.h"
#include "MainForm.h"
#include "OptionsForm.h"
#include "OptionsStore.h"
#include "Settings.h"
#include "TestSupport.h"
#include "UiTestSupport.h"

namespace fs = std::filesystem;
using namespace Vorelle;

namespace {

class MainFormTest : public ::testing::Test {
protected:
  TestSupport::TempDir Dir;
  fs::path Root;
  std::unique_ptr<TOptions> AppOptions;

  void SetUp() override {
    UiTest::App();
    TestSupport::InitCore();
    Root = Dir.Path();
    fs::create_directories(Root / "config");
    fs::create_directories(Root / "out");
    ::setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
    StoreOptions({"bmp", "png"});
  }

  // Stores options with the given formats selected, writing under out/,
  // opening nothing at the end.
  void StoreOptions(const std::vector<std::string>& Formats, bool CreateLog = true) {
    TSettingsFile settings(UserSettingsPath());
    TOptions options(settings, (Root / "out").string());
    options.SetOutputDir((Root / "out").string());
    options.SetOpenOutDir(false);
    options.SetLaunchLog(false);
    options.SetCreateLog(CreateLog);
    for (TFormatEntry& e : options.ImgFormats())
      e.Flag = std::find(Formats.begin(), Formats.end(), e.Ext) != Formats.end() ? 1 : 0;
    options.Save(settings);
    AppOptions = std::make_unique<TOptions>(TOptions::FromUserSettings());
  }

  fs::path Image(const std::string& Name, int Width = 8, int Height = 8) {
    fs::path path = Root / "in" / Name;
    fs::create_directories(path.parent_path());
    Imaging::TImageData image = TestSupport::RandomImage(Width, Height, Imaging::fmtR8G8B8, 7);
    EXPECT_TRUE(Imaging::WriteImageFile(path.string(), image));
    Imaging::ReleaseImage(image);
    return path;
  }

  static void Drop(TMainForm& Form, const QList<QUrl>& Urls) {
    QMimeData data;
    data.setUrls(Urls);
    QPoint at(300, 40);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Form, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Form, &drop);
    ASSERT_TRUE(drop.isAccepted());
  }

  static bool WaitForRun(TMainForm& Form, int TimeoutMs = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (!Form.ConversionRunning() && timer.elapsed() < 2000) QTest::qWait(5);
    while (Form.ConversionRunning() && timer.elapsed() < TimeoutMs) QTest::qWait(5);
    return !Form.ConversionRunning();
  }

  std::vector<std::string> OutputTree() {
    std::vector<std::string> names;
    fs::path base = Root / "out" / "Converted Images";
    if (!fs::exists(base)) return names;
    for (const auto& e : fs::recursive_directory_iterator(base))
      names.push_back(fs::relative(e.path(), base).string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST_F(MainFormTest, WindowAsDescribed) {
  TMainForm form(*AppOptions);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Vorelle"));
  EXPECT_EQ(form.size(), QSize(424, 148));
  struct {
    QWidget* Widget;
    QRect Geometry;
  } table[] = {
      {form.ImageProgressLabel, {8, 8, 87, 14}},  {form.ImagesProgressBar, {8, 27, 150, 17}},
      {form.FormatsProgressLabel, {8, 58, 91, 14}}, {form.FormatsProgressBar, {8, 77, 150, 17}},
      {form.NoteStaticText, {189, 19, 217, 57}},  {form.CancelButton, {8, 110, 75, 25}},
      {form.OptionsButton, {250, 110, 75, 25}},   {form.CloseButton, {331, 110, 75, 25}},
  };
  for (auto& row : table) {
    // Labels are as wide as their text needs in the font at hand (at least
    // the designed width); everything else is placed exactly.
    QRect g = row.Widget->geometry();
    if (qobject_cast<QLabel*>(row.Widget) && row.Widget != form.NoteStaticText) {
      EXPECT_EQ(g.topLeft(), row.Geometry.topLeft()) << row.Widget->objectName().toStdString();
      EXPECT_GE(g.width(), row.Geometry.width());
      EXPECT_GE(g.width(), row.Widget->sizeHint().width());
    } else {
      EXPECT_EQ(g, row.Geometry) << row.Widget->objectName().toStdString();
    }
  }
  EXPECT_EQ(form.CloseButton->text(), QStringLiteral("Close"));
  EXPECT_EQ(form.OptionsButton->text(), QStringLiteral("Options..."));
  EXPECT_EQ(form.NoteStaticText->toolTip(),
            QStringLiteral("Ctrl+O chooses image files and Ctrl+V pastes files copied in a file manager. For more "
                           "information press the F1 key to open the program help file"));
  EXPECT_EQ(form.ImagesProgressBar->toolTip(), form.ImageProgressLabel->toolTip());
  EXPECT_FALSE(form.CancelButton->isVisibleTo(&form));
  EXPECT_TRUE(form.acceptDrops());
}

TEST_F(MainFormTest, DropOfTwoFilesAndAFolderConvertsTheTwoFiles) {
  fs::path a = Image("a.bmp"), b = Image("b.png");
  fs::create_directories(Root / "in" / "folder.png");
  TMainForm form(*AppOptions);
  form.show();
  Drop(form, {QUrl::fromLocalFile(QString::fromStdString(a.string())),
              QUrl::fromLocalFile(QString::fromStdString((Root / "in" / "folder.png").string())),
              QUrl(QStringLiteral("https://example.invalid/remote.png")),
              QUrl::fromLocalFile(QString::fromStdString(b.string()))});
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(form.LastSummary().ConvertedImages, 2);
  EXPECT_EQ(OutputTree(), (std::vector<std::string>{"Vorelle.log", "a.bmp/", "a.bmp/a.bmp", "a.bmp/a.png",
                                                     "b.png/", "b.png/b.bmp", "b.png/b.png"}));
  const std::vector<std::string>& log = form.LastLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "End of task. \"2\" image files converted.");
  // Idle again: bars at 0, Cancel hidden, Options enabled, drops accepted.
  EXPECT_EQ(form.ImagesProgressBar->value(), 0);
  EXPECT_EQ(form.FormatsProgressBar->value(), 0);
  EXPECT_FALSE(form.CancelButton->isVisible());
  EXPECT_TRUE(form.OptionsButton->isEnabled());
  EXPECT_TRUE(form.acceptDrops());
}

TEST_F(MainFormTest, DropOfFoldersOnlyRunsAnEmptyConversion) {
  fs::create_directories(Root / "in" / "one");
  TMainForm form(*AppOptions);
  form.show();
  Drop(form, {QUrl::fromLocalFile(QString::fromStdString((Root / "in" / "one").string()))});
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(form.LastSummary().ConvertedImages, 0);
  EXPECT_EQ(OutputTree(), (std::vector<std::string>{"Vorelle.log"}));
  EXPECT_EQ(form.LastLog().back(), "End of task. \"0\" image files converted.");
}

// A log that cannot be written ends the run; the window says that the run
// ended with failures and why, and is idle again.
TEST_F(MainFormTest, ALogThatCannotBeWrittenEndsTheRunWithFailuresShown) {
  fs::path a = Image("a.bmp");
  const fs::path notes = Root / "in" / "notes.txt";
  std::ofstream(notes) << "text";
  const fs::path log = Root / "out" / "Converted Images" / "Vorelle.log";
  fs::create_directories(log / "taken");  // a folder in the log's place
  TMainForm form(*AppOptions);
  QStringList shown;
  form.WarningHandler = [&](const QString& Text) { shown << Text; };
  form.show();
  Drop(form, {QUrl::fromLocalFile(QString::fromStdString(a.string())),
              QUrl::fromLocalFile(QString::fromStdString(notes.string()))});
  ASSERT_TRUE(WaitForRun(form));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith(QString::fromStdString("The run ended with failures. Cannot create file \"" +
                                                         log.string() + "\". ")))
      << shown[0].toStdString();
  const TConversionSummary& summary = form.LastSummary();
  EXPECT_EQ(shown[0].toStdString(), "The run ended with failures. " + summary.LogError);
  EXPECT_EQ(summary.ConvertedImages, 1);
  EXPECT_EQ(summary.OutputsWritten, 2);
  ASSERT_EQ(summary.Failures.size(), 1u);
  EXPECT_EQ(summary.Failures[0].Path, notes.string());
  EXPECT_FALSE(summary.LogWritten);
  EXPECT_FALSE(form.CancelButton->isVisible());
  EXPECT_TRUE(form.OptionsButton->isEnabled());
  EXPECT_TRUE(form.acceptDrops());
}

// A run long enough to act during it: one large image to every format.
class MainFormLongRunTest : public MainFormTest {
protected:
  fs::path Large;
  void SetUp() override {
    MainFormTest::SetUp();
    std::vector<std::string> all;
    for (const TFormatEntry& e : AppOptions->ImgFormats()) all.push_back(e.Ext);
    StoreOptions(all);
    Large = Image("large.bmp", 1200, 800);
  }
  QStringList Files(int Count) {
    QStringList files;
    for (int i = 0; i < Count; ++i) files << QString::fromStdString(Large.string());
    return files;
  }
};

TEST_F(MainFormLongRunTest, CancelStopsTheRunAndSaysSo) {
  TMainForm form(*AppOptions);
  QStringList informed;
  form.InformHandler = [&](const QString& Text) { informed << Text; };
  form.show();
  // Enough files that every core has several to convert.
  ASSERT_TRUE(form.HandleDroppedFiles(Files(12)));
  EXPECT_TRUE(form.ConversionRunning());
  QTest::qWait(50);
  EXPECT_TRUE(form.CancelButton->isVisible());
  EXPECT_FALSE(form.OptionsButton->isEnabled());
  // Drops are refused while the run is active.
  EXPECT_FALSE(form.HandleDroppedFiles(Files(1)));
  QTest::mouseClick(form.CancelButton, Qt::LeftButton);
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_TRUE(form.LastSummary().Cancelled);
  EXPECT_LT(form.LastSummary().ConvertedImages, 12);
  EXPECT_EQ(informed, QStringList{QStringLiteral("Operation cancelled")});
  EXPECT_TRUE(form.isVisible());
}

TEST_F(MainFormLongRunTest, CloseQuestionDuringARun) {
  TMainForm form(*AppOptions);
  QStringList asked;
  bool answer = false;
  form.ConfirmHandler = [&](const QString& Text) {
    asked << Text;
    return answer;
  };
  QStringList informed;
  form.InformHandler = [&](const QString& Text) { informed << Text; };
  form.show();

  // No: the run goes on to its end and the window stays.
  ASSERT_TRUE(form.HandleDroppedFiles(Files(1)));
  QTest::qWait(20);
  EXPECT_FALSE(form.close());
  EXPECT_EQ(asked, QStringList{QString::fromUtf8(TMainForm::TextConfirmClose)});
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_FALSE(form.LastSummary().Cancelled);
  EXPECT_TRUE(form.isVisible());

  // Yes: the run stops at its next poll and the window closes, without
  // the information about the cancel.
  answer = true;
  ASSERT_TRUE(form.HandleDroppedFiles(Files(2)));
  QTest::qWait(20);
  form.close();
  ASSERT_TRUE(WaitForRun(form));
  QTest::qWait(20);
  EXPECT_TRUE(form.LastSummary().Cancelled);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(informed.isEmpty());
}

TEST_F(MainFormLongRunTest, WindowRepaintsDuringALongRun) {
  TMainForm form(*AppOptions);
  form.show();
  int paints = 0;
  struct TPaintCounter : QObject {
    int* Count;
    bool eventFilter(QObject*, QEvent* E) override {
      if (E->type() == QEvent::Paint) ++*Count;
      return false;
    }
  } counter;
  counter.Count = &paints;
  form.installEventFilter(&counter);
  QElapsedTimer clock;
  qint64 last = 0, longestGap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    longestGap = std::max(longestGap, now - last);
    last = now;
    form.update();
  });
  ASSERT_TRUE(form.HandleDroppedFiles(Files(1)));
  clock.start();
  ticker.start(20);
  ASSERT_TRUE(WaitForRun(form));
  ticker.stop();
  qint64 runTime = clock.elapsed();
  // The window was painted all along the run, not only after it.
  EXPECT_GE(paints, int(runTime / 200));
  EXPECT_LT(longestGap, 1000) << "the window's thread was blocked";
}

TEST_F(MainFormTest, EscapeAndEnterCloseTheIdleWindow) {
  for (int key : {int(Qt::Key_Escape), int(Qt::Key_Return)}) {
    TMainForm form(*AppOptions);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::keyClick(form.CloseButton, Qt::Key(key));
    EXPECT_FALSE(form.isVisible()) << key;
  }
}

TEST_F(MainFormTest, HintsFollowTheOptionsAfterTheDialog) {
  TMainForm form(*AppOptions);
  form.show();
  ASSERT_TRUE(form.ShowHints());
  // The user unchecks the hints in the dialog and saves.
  bool sawDialog = false, mainDisabled = false;
  QTimer::singleShot(50, [&] {
    auto* dialog = qobject_cast<TOptionsForm*>(QApplication::activeModalWidget());
    if (!dialog) return;
    sawDialog = true;
    mainDisabled = !form.isEnabled();
    dialog->OptionsPageControl->setCurrentWidget(dialog->InterfaceTab);
    QTest::mouseClick(dialog->ShowHintsCheckBox, Qt::LeftButton, {}, QPoint(4, dialog->ShowHintsCheckBox->height() / 2));
    QTest::mouseClick(dialog->SaveButton, Qt::LeftButton);
  });
  QTest::mouseClick(form.OptionsButton, Qt::LeftButton);
  ASSERT_TRUE(sawDialog);
  EXPECT_TRUE(mainDisabled);
  EXPECT_FALSE(form.ShowHints());
  int32_t stored = -1;
  EXPECT_TRUE(UiTest::ReadInt(UserSettingsPath(), "ShowHints", stored));
  EXPECT_EQ(stored, 0);
  // A tooltip request on a control is swallowed now.
  QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), form.CloseButton->mapToGlobal(QPoint(2, 2)));
  EXPECT_TRUE(form.eventFilter(form.CloseButton, &help));
  EXPECT_TRUE(form.isEnabled());
  EXPECT_TRUE(form.acceptDrops());
}

TEST(MainFormLanguage, FirstStartFollowsTheDesktop) {
  const QStringList catalog{"en-US", "de-DE", "fr-FR", "pt-BR", "es-ES", "zh-CN"};
  struct {
    QStringList Desktop;
    const char* Expected;
  } table[] = {
      {{"de-DE", "de"}, "de-DE"},   {{"de-AT"}, "de-DE"},         {{"fr_BE"}, "fr-FR"},
      {{"pt-PT", "pt"}, "pt-BR"},   {{"es-MX"}, "es-ES"},         {{"nl-NL", "fr-CA"}, "fr-FR"},
      {{"zh-Hans-CN"}, "zh-CN"},    {{"nl-NL"}, "en-US"},         {{}, "en-US"},
      {{"EN-gb"}, "en-US"},
  };
  for (auto& row : table)
    EXPECT_EQ(TMainForm::FirstStartLanguage(row.Desktop, catalog), QString::fromLatin1(row.Expected))
        << row.Desktop.join(',').toStdString();
}

// ------------------------------------------------- files without dragging

namespace {

// The window shown and active, as a user has it before pressing a key.
void ShowActive(TMainForm& Form) {
  {
    // Not the first start: the help window does not open and take the focus.
    TSettingsFile settings(UserSettingsPath());
    ASSERT_TRUE(settings.OpenKey(OptionsKey, true));
    settings.WriteInteger("FirstLaunch", 0);
    settings.CloseKey();
  }
  Form.show();
  Form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
}

// The settings file's lines, in order.
QStringList SettingsLines() {
  QFile file(QString::fromStdString(UserSettingsPath()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

TEST_F(MainFormTest, CtrlVPastesFilesCopiedInAFileManager) {
  fs::path a = Image("a.bmp"), b = Image("b.png");
  fs::create_directories(Root / "in" / "folder.png");
  TMainForm form(*AppOptions);
  ShowActive(form);

  // Plain text on the clipboard: nothing to convert, no run.
  QGuiApplication::clipboard()->setText(QString::fromStdString(a.string()));
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  QTest::qWait(50);
  EXPECT_FALSE(form.ConversionRunning());
  EXPECT_TRUE(OutputTree().empty());

  // A file manager's copy: text/uri-list with files, a folder and an address
  // of another machine. The folder and the address are passed over.
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string())),
                 QUrl::fromLocalFile(QString::fromStdString((Root / "in" / "folder.png").string())),
                 QUrl(QStringLiteral("sftp://example.invalid/remote.png")),
                 QUrl::fromLocalFile(QString::fromStdString(b.string()))});
  QGuiApplication::clipboard()->setMimeData(data);
  ASSERT_TRUE(QGuiApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("text/uri-list")));
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(form.LastSummary().ConvertedImages, 2);
  EXPECT_EQ(OutputTree(), (std::vector<std::string>{"Vorelle.log", "a.bmp/", "a.bmp/a.bmp", "a.bmp/a.png",
                                                     "b.png/", "b.png/b.bmp", "b.png/b.png"}));
  EXPECT_EQ(form.LastLog().back(), "End of task. \"2\" image files converted.");
  // The window kept its layout.
  EXPECT_EQ(form.size(), QSize(424, 148));
  EXPECT_EQ(form.CloseButton->geometry(), QRect(331, 110, 75, 25));

  // GNOME's file managers put their own list beside (or instead of) it.
  auto* gnome = new QMimeData;
  gnome->setData(QStringLiteral("x-special/gnome-copied-files"),
                 "copy\n" + QUrl::fromLocalFile(QString::fromStdString(b.string())).toEncoded());
  QGuiApplication::clipboard()->setMimeData(gnome);
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(form.LastSummary().ConvertedImages, 1);
}

// Files pasted or chosen during a run wait: the run goes on, and once it has
// ended they make one next run, in the order they came.
TEST_F(MainFormLongRunTest, PasteAndOpenDuringARunMakeTheNextRun) {
  const fs::path a = Image("a.bmp"), b = Image("b.bmp");
  TMainForm form(*AppOptions);
  form.InformHandler = [](const QString&) {};
  std::vector<TConversionSummary> runs;
  std::vector<std::vector<std::string>> logs;
  QObject::connect(&form, &TMainForm::ConversionFinished, [&] {
    runs.push_back(form.LastSummary());
    logs.push_back(form.LastLog());
  });
  ShowActive(form);
  auto* data = new QMimeData;
  data->setUrls(QList<QUrl>(3, QUrl::fromLocalFile(QString::fromStdString(Large.string()))));
  QGuiApplication::clipboard()->setMimeData(data);
  QTest::keyClick(&form, Qt::Key_V, Qt::ControlModifier);
  QElapsedTimer timer;
  timer.start();
  while (!form.ConversionRunning() && timer.elapsed() < 2000) QTest::qWait(5);
  ASSERT_TRUE(form.ConversionRunning());

  auto* second = new QMimeData;
  second->setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string()))});
  QGuiApplication::clipboard()->setMimeData(second);
  QTest::keyClick(form.CancelButton, Qt::Key_V, Qt::ControlModifier);
  bool sawDialog = false;
  QTimer::singleShot(100, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    sawDialog = true;
    dialog->setDirectory(QString::fromStdString((Root / "in").string()));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name) return dialog->reject();
    name->setText(QStringLiteral("b.bmp"));
    QTest::keyClick(name, Qt::Key_Return);
  });
  QTest::keyClick(form.CancelButton, Qt::Key_O, Qt::ControlModifier);
  QTest::qWait(20);
  EXPECT_TRUE(sawDialog);
  ASSERT_TRUE(form.ConversionRunning()) << "the first run ended before the files were handed over";
  EXPECT_EQ(form.QueuedFiles(), (QStringList{QString::fromStdString(a.string()), QString::fromStdString(b.string())}));
  EXPECT_TRUE(runs.empty());

  timer.restart();
  while (runs.size() < 2 && timer.elapsed() < 120000) QTest::qWait(10);
  ASSERT_TRUE(WaitForRun(form));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].ConvertedImages, 3);
  EXPECT_EQ(runs[1].ConvertedImages, 2);
  EXPECT_TRUE(form.QueuedFiles().isEmpty());
  // The second run's log names the waiting files in their order.
  const std::string log = [&] {
    std::string all;
    for (const std::string& line : logs[1]) all += line + "\n";
    return all;
  }();
  EXPECT_LT(log.find("a.bmp"), log.find("b.bmp")) << log;
  EXPECT_EQ(log.find("large.bmp"), std::string::npos) << log;
}

// Handed-over files wait also behind a cancelled run, and keep open a window
// whose run would close it at its end; a window the user is closing takes
// none.
TEST_F(MainFormLongRunTest, WaitingFilesAfterCancelCloseAtEndAndClosing) {
  const fs::path a = Image("a.bmp");
  const QStringList waiting{QString::fromStdString(a.string())};
  StoreOptions({"bmp", "png"});
  struct TCase {
    const char* Name;
    bool CloseAtEnd;
    bool Cancel;
    bool UserCloses;
    int Runs;          // runs ended
    bool Visible;      // the window at the end
  } table[] = {
      {"cancelled run", false, true, false, 2, true},
      {"run closing the program at its end", true, false, false, 2, false},
      {"user closes during the run", false, false, true, 1, false},
  };
  for (const TCase& c : table) {
    SCOPED_TRACE(c.Name);
    AppOptions->SetCloseAtEnd(c.CloseAtEnd);
    AppOptions->SaveToUserSettings();
    TMainForm form(*AppOptions);
    form.InformHandler = [](const QString&) {};
    form.ConfirmHandler = [](const QString&) { return true; };
    std::vector<TConversionSummary> runs;
    QObject::connect(&form, &TMainForm::ConversionFinished, [&] { runs.push_back(form.LastSummary()); });
    form.show();
    ASSERT_TRUE(form.HandleDroppedFiles(Files(12)));
    QTest::qWait(50);
    ASSERT_TRUE(form.ConversionRunning());
    if (c.UserCloses) {
      form.close();
      EXPECT_FALSE(form.QueueFiles(waiting));
    } else {
      EXPECT_TRUE(form.QueueFiles(waiting));
    }
    if (c.Cancel) QTest::mouseClick(form.CancelButton, Qt::LeftButton);
    QElapsedTimer timer;
    timer.start();
    while ((runs.size() < size_t(c.Runs) || form.ConversionRunning()) && timer.elapsed() < 120000) QTest::qWait(10);
    QTest::qWait(50);
    ASSERT_EQ(runs.size(), size_t(c.Runs));
    EXPECT_EQ(runs[0].Cancelled, c.Cancel || c.UserCloses);
    if (c.Runs == 2) {
      EXPECT_EQ(runs[1].ConvertedImages, 1);
      EXPECT_FALSE(runs[1].Cancelled);
    }
    EXPECT_EQ(form.isVisible(), c.Visible);
    EXPECT_TRUE(form.QueuedFiles().isEmpty() || c.UserCloses);
  }
}

// Files handed over while a dialog of the window is open wait until it is
// closed, then start a run.
TEST_F(MainFormTest, HandedOverFilesWaitForAnOpenDialog) {
  const fs::path a = Image("a.bmp");
  TMainForm form(*AppOptions);
  ShowActive(form);
  bool runningWhileOpen = true;
  QStringList waitingWhileOpen;
  QTimer::singleShot(50, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(form.QueueFiles({QString::fromStdString(a.string())}));
    QTest::qWait(600);
    runningWhileOpen = form.ConversionRunning();
    waitingWhileOpen = form.QueuedFiles();
    // The user leaves the options dialog.
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  form.OptionsButton->click();
  EXPECT_FALSE(runningWhileOpen);
  EXPECT_EQ(waitingWhileOpen, QStringList{QString::fromStdString(a.string())});
  QElapsedTimer timer;
  timer.start();
  while (!form.ConversionRunning() && form.LastSummary().ConvertedImages == 0 && timer.elapsed() < 5000)
    QTest::qWait(10);
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(form.LastSummary().ConvertedImages, 1);
  EXPECT_TRUE(form.QueuedFiles().isEmpty());
}

TEST_F(MainFormTest, CtrlOChoosesFilesInTheFileDialog) {
  fs::path a = Image("a.bmp"), b = Image("sub/B.PNG");
  Image("sub/c.bmp");
  fs::path other = Root / "other";
  fs::create_directories(other);
  {
    // The folder of the last choice, as an earlier dialog left it.
    TSettingsFile settings(UserSettingsPath());
    ASSERT_TRUE(settings.OpenKey(OptionsKey, true));
    settings.WriteString(TMainForm::LastOpenFolderValue, (Root / "in").string());
    settings.CloseKey();
  }
  TMainForm form(*AppOptions);
  ShowActive(form);
  const QStringList before = SettingsLines();

  // The filter offers every readable type first, both in lower and upper
  // case, then each type, then all files.
  const QStringList filters = TMainForm::OpenFilesFilters();
  ASSERT_GE(filters.size(), 3);
  EXPECT_TRUE(filters.first().startsWith(QStringLiteral("Image files (")));
  for (const char* mask : {"*.bmp", "*.BMP", "*.jpg", "*.jpeg", "*.png", "*.PNG", "*.tif", "*.jp2", "*.xpm", "*.webp",
                           "*.WEBP", "*.qoi", "*.ico", "*.cur"})
    EXPECT_TRUE(filters.first().split(QRegularExpression(QStringLiteral("[ ()]"))).contains(QString::fromLatin1(mask)))
        << mask;
  EXPECT_EQ(filters.last(), QStringLiteral("All files (*)"));
  // One entry per handler that can read, each with its masks.
  int readable = 0;
  for (int32_t i = 0; i < Imaging::HandlerCount(); ++i)
    if (Imaging::HandlerAtIndex(i)->CanLoad()) {
      ++readable;
      const QString entry = filters[readable];
      EXPECT_TRUE(entry.startsWith(QString::fromStdString(Imaging::HandlerAtIndex(i)->Name()) + " (")) << i;
      for (const std::string& mask : Imaging::HandlerAtIndex(i)->Masks())
        EXPECT_TRUE(entry.contains(QString::fromStdString(mask).toLower())) << mask;
    }
  EXPECT_EQ(readable, 29);  // the 23 handlers of the start-up list, WebP, AVIF, HEIF, JPEG XL, QOI and icons
  EXPECT_EQ(filters.size(), readable + 2);

  // The user presses Ctrl+O, sees the dialog in the last folder, goes to
  // the sub-folder and picks two files there.
  QString directory, caption;
  QStringList shownFilters;
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
  QTimer::singleShot(100, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    directory = dialog->directory().absolutePath();
    caption = dialog->windowTitle();
    shownFilters = dialog->nameFilters();
    mode = dialog->fileMode();
    dialog->setDirectory(QString::fromStdString((Root / "in" / "sub").string()));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name) return dialog->reject();
    name->setText(QStringLiteral("\"B.PNG\" \"c.bmp\""));
    QTest::keyClick(name, Qt::Key_Return);
  });
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(directory.toStdString(), (Root / "in").string());
  EXPECT_EQ(caption, QStringLiteral("Choose image files to convert"));
  EXPECT_EQ(shownFilters, filters);
  EXPECT_EQ(mode, QFileDialog::ExistingFiles);
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(OutputTree(), (std::vector<std::string>{"B.PNG/", "B.PNG/B.bmp", "B.PNG/B.png", "Vorelle.log", "c.bmp/",
                                                     "c.bmp/c.bmp", "c.bmp/c.png"}));

  // The folder is remembered under its own name; every other value keeps
  // its name, value and place.
  QStringList after = SettingsLines();
  const QString remembered =
      QStringLiteral("LastOpenFolder=str:") + QString::fromStdString((Root / "in" / "sub").string());
  EXPECT_TRUE(after.contains(remembered)) << after.join('\n').toStdString();
  after.removeAll(remembered);
  QStringList beforeOthers = before;
  beforeOthers.removeIf([](const QString& L) { return L.startsWith(QStringLiteral("LastOpenFolder=")); });
  EXPECT_EQ(after, beforeOthers);

  // The next dialog starts there; cancelling it starts nothing.
  directory.clear();
  QTimer::singleShot(100, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    directory = dialog->directory().absolutePath();
    dialog->reject();
  });
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(directory.toStdString(), (Root / "in" / "sub").string());
  QTest::qWait(50);
  EXPECT_FALSE(form.ConversionRunning());
}

// With "Convert the images inside dropped folders" a dropped folder is
// walked and its tree kept, beside a file dropped by itself; the files bar
// counted every file found.
TEST_F(MainFormTest, DropOfAFolderWithFoldersOnKeepsItsTree) {
  {
    TSettingsFile settings(UserSettingsPath());
    TOptions options(settings, (Root / "out").string());
    options.SetConvertFolders(true);
    options.Save(settings);
    AppOptions = std::make_unique<TOptions>(TOptions::FromUserSettings());
  }
  Image("album/b.bmp");
  Image("album/sub/a.png");
  Image("album/.cache/c.png");
  fs::path single = Image("single.bmp");
  std::ofstream(Root / "in" / "album" / "notes.txt") << "x";
  TMainForm form(*AppOptions);
  form.show();
  Drop(form, {QUrl::fromLocalFile(QString::fromStdString((Root / "in" / "album").string())),
              QUrl::fromLocalFile(QString::fromStdString(single.string()))});
  ASSERT_TRUE(WaitForRun(form));
  EXPECT_EQ(form.LastSummary().ConvertedImages, 3);
  EXPECT_EQ(form.ImagesProgressBar->maximum(), 3);
  EXPECT_EQ(OutputTree(),
            (std::vector<std::string>{"Vorelle.log", "album/", "album/b.bmp/", "album/b.bmp/b.bmp", "album/b.bmp/b.png",
                                      "album/sub/", "album/sub/a.png/", "album/sub/a.png/a.bmp", "album/sub/a.png/a.png",
                                      "single.bmp/", "single.bmp/single.bmp", "single.bmp/single.png"}));
}
