// The options dialog driven as a user drives it: clicks, keys, the context
// menu, message boxes and the folder browser; what Save stores and what
// Cancel keeps; the style applied at once; help on F1 and Help.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QGroupBox>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CultureBox.h"
#include "FormTranslator.h"
#include "HelpViewer.h"
#include "LocalizationModule.h"
#include "Localizer.h"
#include "OptionsForm.h"
#include "OptionsStore.h"
#include "OutputFormats.h"
#include "OutputSettingsPage.h"
#include "ProgramHelp.h"
#include "ProgramHint.h"
#include "StyleManager.h"
#include "TestSupport.h"
#include "UiTestSupport.h"

using namespace Vorelle;
using TestSupport::TempDir;

namespace {

// Runs Handle on the next modal window other than the dialog, from the
// event loop, as a user answering it would.
void OnNextModal(std::function<void(QWidget*)> Handle) {
  // The timer lives on the heap and ticks every 10 ms because the window it waits for is opened by
  // a click that blocks inside that window's own event loop. The timer keeps firing within that
  // loop, so OnNextModal must be called before the click, never after it.
  auto* timer = new QTimer;
  timer->setInterval(10);
  // The window is found through activeModalWidget. Open shows the dialog with show rather than
  // exec, so the first modal found is the message box or browser that the next click brings up.
  QObject::connect(timer, &QTimer::timeout, [timer, Handle] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      // Stopping before Handle runs keeps the next tick from entering a slow Handle, or one that
      // waits in the event loop, a second time.
      timer->stop();
      // deleteLater rather than delete, because the timer is still inside its own timeout signal
      // here.
      timer->deleteLater();
      Handle(modal);
    }
  });
  timer->start();
}

// The texts a message window shows, and a click on its button.
QString MessageText(QWidget* Box) {
  // Every label's text is joined, the box's icon label included, so callers test the result with
  // contains rather than equality.
  QString text;
  for (QLabel* label : Box->findChildren<QLabel*>()) text += label->text();
  return text;
}
// Captions are compared after removing '&', so a mnemonic caption such as "&OK" matches "OK". The
// first match is clicked and the search ends there.
void ClickButton(QWidget* Box, const QString& Caption) {
  for (QPushButton* button : Box->findChildren<QPushButton*>())
    if (button->text().remove('&') == Caption) return QTest::mouseClick(button, Qt::LeftButton);
  // Reached only when no button matched; the failure is recorded and the test goes on.
  ADD_FAILURE() << "no button " << Caption.toStdString();
}

// The click lands 6 px from the left, halfway down, where a left-to-right box draws its indicator.
// The box therefore reacts as to a user's click, and a disabled box ignores it.
void Click(QCheckBox* Box) { QTest::mouseClick(Box, Qt::LeftButton, {}, QPoint(6, Box->height() / 2)); }

// Each test gets a fresh temporary folder holding the settings file, a Desktop folder and an Out
// folder. Desktop is the default output directory, and Out exists for the cases that need a real
// folder. Registry and Options are rebuilt by every Open.
class OptionsFormTest : public ::testing::Test {
protected:
  // The order matters. The application object must exist before any widget or style, and the
  // imaging core must be set up before the options store can list output formats.
  void SetUp() override {
    UiTest::App();
    TestSupport::InitCore();
    TProgramHint::Install();
    // Help is pointed at the built program so that the help book beside it is found; the help test
    // later points it elsewhere to make the book go missing.
    TProgramHelp::SetProgramFile(UiTest::AppBuildDir() + "/vorelle");
    std::filesystem::create_directories(Dir.Path() / "Desktop");
    std::filesystem::create_directories(Dir.Path() / "Out");
    // Every test starts from the Windows style, which later tests expect to be selected and, after
    // a Save, stored.
    TStyleManager::SetStyle("Windows");
  }
  void TearDown() override {
    // Closes a help viewer that a test left open; deleting a null pointer does nothing, so tests
    // that opened none pass through here too.
    delete TProgramHelp::Viewer();
    TProgramHelp::SetProgramFile({});
  }
  // The default output folder handed to TOptions, and the value that a refused typed folder falls
  // back to.
  std::string Desktop() const { return Dir.File("Desktop"); }
  // Stores values as an earlier session would have.
  void Store(const std::function<void(TRegistry&)>& Write) {
    // The key is opened with creation allowed, so Store works on an empty folder. Callers write
    // before calling Open, which reads the file.
    TSettingsFile settings(File());
    ASSERT_TRUE(settings.OpenKey(OptionsKey, true));
    Write(settings);
    settings.CloseKey();
  }
  // The settings file lives in the test's own folder, so removing it returns every option to its
  // default.
  std::string File() const { return Dir.File("settings.conf"); }
  // Opens the dialog over the stored options, shown and focused.
  std::unique_ptr<TOptionsForm> Open() {
    // Each call reads the file afresh into a new store and a new options object, so a dialog
    // opened after a Save shows what was saved. The form gets the same store, and its Save writes
    // into it.
    Registry = std::make_unique<TSettingsFile>(File());
    Options = std::make_unique<TOptions>(*Registry, Desktop());
    auto form = std::make_unique<TOptionsForm>(*Options, nullptr, Registry.get());
    form->show();
    form->activateWindow();
    // Waiting until the window is exposed gives the widgets their real geometry, which the clicks
    // and size checks depend on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return form;
  }
  // Reads the file directly, apart from Options; false means the name was never written.
  bool Stored(const std::string& Name, int32_t& Value) const { return UiTest::ReadInt(File(), Name, Value); }
  int32_t StoredInt(const std::string& Name) const {
    // -1 is only what a caller sees after the expectation below has already failed.
    int32_t v = -1;
    EXPECT_TRUE(Stored(Name, v)) << Name;
    return v;
  }
  std::string StoredString(const std::string& Name) const {
    TSettingsFile settings(File());
    if (!settings.OpenKey(OptionsKey, false) || !settings.ValueExists(Name)) return "<none>";
    return settings.ReadString(Name);
  }
  static QListWidgetItem* FormatItem(TOptionsForm& Form, const QString& Ext) {
    // Matches on the extension the form attaches to each item, not on the visible name; returns
    // nullptr when no item has that extension.
    for (int i = 0; i < Form.FormatsCheckListBox->count(); ++i)
      if (TOptionsForm::ItemExtension(Form.FormatsCheckListBox->item(i)) == Ext) return Form.FormatsCheckListBox->item(i);
    return nullptr;
  }
  static void ShowTab(TOptionsForm& Form, int Index) {
    QTabBar* bar = Form.OptionsPageControl->tabBar();
    // Clicks the tab's centre so that the switch goes through the tab bar as a user's would; the
    // assert stops the test if the click missed.
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(Index).center());
    ASSERT_EQ(Form.OptionsPageControl->currentIndex(), Index);
  }
  // Right-clicks the format list and picks an entry of its menu.
  static void UseOutputMenu(TOptionsForm& Form, QAction* Entry) {
    // Sends a mouse context-menu event at (40, 40) of the viewport, together with its matching
    // screen position. sendEvent delivers it at once, so the menu must already be visible when the
    // call returns.
    QWidget* viewport = Form.FormatsCheckListBox->viewport();
    QPoint at(40, 40);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    ASSERT_TRUE(Form.OutputMenu->isVisible());
    // Clicks the centre of the entry's rectangle; the menu closes once the entry is triggered.
    QTest::mouseClick(Form.OutputMenu, Qt::LeftButton, {}, Form.OutputMenu->actionGeometry(Entry).center());
    EXPECT_FALSE(Form.OutputMenu->isVisible());
  }

  TempDir Dir;
  std::unique_ptr<TSettingsFile> Registry;
  std::unique_ptr<TOptions> Options;
};

}  // namespace

TEST_F(OptionsFormTest, WindowDescription) {
  auto form = Open();
  EXPECT_EQ(form->windowTitle(), "Vorelle - Options");
  // The designed size, wider only by what the longest format name needs in
  // this font and style (the full-width controls widen with the list).
  const int grow = form->FormatsCheckListBox->width() - 305, widen = form->width() - 361;
  // The designed sizes are a 361×400 dialog and a 305-wide list. grow and widen are never
  // negative, and the dialog widens by no more than the list grows. For example, a list 325 wide
  // and a dialog 371 wide give grow 20 and widen 10. The folder edit must then be 280 wide with
  // the "..." button at x 302, while Cancel moves only to x 207.
  EXPECT_GE(grow, 0);
  EXPECT_GE(widen, 0);
  EXPECT_LE(widen, grow);
  EXPECT_EQ(form->size(), QSize(361 + widen, 400));
  // The dialog's font is set in pixels, not points.
  EXPECT_EQ(form->font().pixelSize(), 12);
  struct TPlace {
    QWidget* Widget;
    QRect Bounds;  // width 0: sized to its text
    // nullptr skips the text check. "" requires empty text, which a widget without a text property
    // also passes, because its invalid property converts to an empty string.
    const char* Text;
  } places[] = {
      {form->OptionsPageControl, {8, 8, 348 + widen, 356}, ""},
      {form->OutputDirLabel, {16, 14, 0, 0}, "Output directory"},
      {form->OutputDirEdit, {16, 33, 260 + grow, 22}, nullptr},
      {form->SelectOutputDirButton, {282 + grow, 31, 35, 25}, "..."},
      {form->CloseAtEndCheckBox, {16, 73, 0, 0}, "Close the program when conversion finish"},
      {form->OpenOutdirCheckBox, {16, 96, 0, 0}, "Open the output dir when conversion finish"},
      {form->CreateLogCheckBox, {16, 119, 0, 0}, "Create a log file with conversion information"},
      {form->LaunchLogCheckBox, {16, 142, 0, 0}, "Launch the log file when the conversion finish"},
      {form->ConvertFoldersCheckBox, {16, 165, 0, 0}, "Convert the images inside dropped folders"},
      {form->SkipExistingCheckBox, {16, 188, 0, 0}, "Skip outputs that already exist"},
      {form->OutputFormatsLabel, {16, 14, 0, 0}, "Output formats"},
      {form->FormatsCheckListBox, {16, 33, 305 + grow, 274}, ""},
      {form->LanguageLabel, {16, 14, 0, 0}, "Language"},
      {form->CultureBox, {16, 33, 305 + grow, 22}, ""},
      {form->AppThemeLabel, {16, 73, 0, 0}, "Theme"},
      {form->AppThemesListBox, {16, 93, 305 + grow, 97}, ""},
      {form->ShowHintsCheckBox, {16, 206, 0, 0}, "Show program hints in certain interfaz controls"},
      {form->HelpButton, {8, 370, 75, 25}, "Help"},
      {form->CancelButton, {197 + widen, 370, 75, 25}, "Cancel"},
      {form->SaveButton, {278 + widen, 370, 75, 25}, "Save"},
  };
  // For each widget the position is always checked. The size is checked when a width is given and
  // the text when one is given. Every widget except the tab widget must have a tooltip.
  for (const TPlace& p : places) {
    SCOPED_TRACE(p.Widget->objectName().toStdString());
    QRect bounds = p.Widget->geometry();
    EXPECT_EQ(bounds.topLeft(), p.Bounds.topLeft());
    // A non-zero width means the designed size is checked as a whole.
    if (p.Bounds.width()) {
      EXPECT_EQ(bounds.size(), p.Bounds.size());
    }
    if (p.Text) {
      EXPECT_EQ(p.Widget->property("text").toString(), p.Text);
    }
    EXPECT_FALSE(p.Widget->toolTip().isEmpty() && p.Widget != form->OptionsPageControl);
    // Nothing is clipped: sized to its text, inside its tab.
    if (!p.Bounds.width()) {
      // Auto-sized widgets must be at least as wide as their size hint and end inside their parent
      // page, so no caption is cut in this font.
      EXPECT_GE(bounds.width(), p.Widget->sizeHint().width());
      EXPECT_LE(bounds.right(), p.Widget->parentWidget()->width());
    }
  }
  // The log box's tooltip is checked word for word.
  EXPECT_EQ(form->CreateLogCheckBox->toolTip(),
            "Check this option to tell the program that you want to create a log file with last use information");
  // The list carries the same tooltip as its label.
  EXPECT_EQ(form->FormatsCheckListBox->toolTip(), form->OutputFormatsLabel->toolTip());
  QTabWidget* tabs = form->OptionsPageControl;
  // There are four tabs. Output is the last page, the first three are Behaviour, Formats and
  // Interface, and the dialog opens on Behaviour.
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(3), "Output");
  EXPECT_EQ(tabs->tabText(0), "Behaviour");
  EXPECT_EQ(tabs->tabText(1), "Formats");
  EXPECT_EQ(tabs->tabText(2), "Interface");
  EXPECT_EQ(tabs->tabToolTip(1), "This tab allow you to edit the currently selected output formats");
  EXPECT_EQ(tabs->currentIndex(), 0);
  // Every page has the place the tabs give the shown one.
  EXPECT_EQ(form->FormatsTab->size(), form->BehaviourTab->size());
  EXPECT_EQ(form->InterfaceTab->size(), form->BehaviourTab->size());
  ShowTab(*form, 2);
  EXPECT_EQ(form->InterfaceTab->size(), form->BehaviourTab->size());
  // These are the two entries of the format list's context menu, as UseOutputMenu clicks them.
  EXPECT_EQ(form->SelectAllItem->text(), "Select all");
  EXPECT_EQ(form->SelectNoneItem->text(), "Select none");
  // Cancel is the default button, so Return in a field closes the dialog as Cancel, as the key
  // test below relies on.
  EXPECT_TRUE(form->CancelButton->isDefault());
}

TEST_F(OptionsFormTest, FormatsSortedBoundToTheirFormatAndBitmapUncheckedIsStored) {
  auto form = Open();
  // The names in the order the list must show them, sorted by name. Only the ones the registry
  // offers are kept in order, so a build without some formats still has its order checked.
  const char* expected[] = {
      "AV1 Image File Format (avif)", "Daggerfall Image (img)", "Daggerfall MultiImage (cif)", "DirectDraw Surface (dds)",
      "Graphics Interchange Format (gif)", "Joint Photographic Experts Group Image (jpg)", "JPEG 2000 Image (jp2)",
      "JPEG Network Graphics (jng)", "JPEG XL Image (jxl)", "Multiple Network Graphics (mng)", "Photoshop Image (psd)",
      "Portable Arbitrary Map (pam)", "Portable Float Map (pfm)", "Portable Gray Map (pgm)",
      "Portable Network Graphics (png)", "Portable Pixel Map (ppm)", "Quite OK Image (qoi)",
      "Tagged Image File Format (tif)", "Truevision Targa Image (tga)", "WebP Image (webp)",
      "Windows Bitmap Image (bmp)", "Windows Icon (ico)", "X Window Pixmap (xpm)"};
  // The formats the registry offers, in this order.
  std::vector<std::string> offered;
  TImagingUtils::GetOutputFormatsNames(offered);
  QStringList order;
  for (const char* name : expected)
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) order << name;
  QListWidget* list = form->FormatsCheckListBox;
  // The list shows every offered format, and every offered name appears in expected. Together
  // these mean no format escapes the order check.
  ASSERT_EQ(list->count(), int(offered.size()));
  ASSERT_EQ(order.size(), list->count());
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    EXPECT_EQ(item->text(), order[i]);
    // Each item's text ends with its own extension in parentheses, which binds the item to the
    // format it names.
    EXPECT_TRUE(item->text().endsWith("(" + TOptionsForm::ItemExtension(item) + ")"));
    // Formats offered later than the eighteen start unselected.
    EXPECT_EQ(item->checkState(), TImagingUtils::SelectedByDefault(TOptionsForm::ItemExtension(item).toStdString())
                                      ? Qt::Checked
                                      : Qt::Unchecked);
  }

  // The Formats tab is shown first so that the list is visible and can take clicks.
  ShowTab(*form, 1);
  QListWidgetItem* bitmap = FormatItem(*form, "bmp");
  list->scrollToItem(bitmap);
  // The click makes bitmap the current item, and Space toggles its check; the assert that follows
  // proves it started checked.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(bitmap).center());
  QTest::keyClick(list, Qt::Key_Space);
  ASSERT_EQ(bitmap->checkState(), Qt::Unchecked);
  QTest::mouseClick(form->SaveButton, Qt::LeftButton);
  // Save closes the dialog as accepted.
  EXPECT_EQ(form->result(), QDialog::Accepted);

  // After Save the stored flag and the in-memory flag agree. Each is 1 only for a format selected
  // by default other than bmp, and 0 for every other format.
  for (const TFormatEntry& entry : Options->ImgFormats()) {
    const int selected = entry.Ext != "bmp" && TImagingUtils::SelectedByDefault(entry.Ext) ? 1 : 0;
    EXPECT_EQ(StoredInt("Format." + entry.Ext), selected) << entry.Ext;
    EXPECT_EQ(entry.Flag, selected) << entry.Ext;
  }
  // A new dialog reads the saved file and shows the same checks.
  auto again = Open();
  for (int i = 0; i < again->FormatsCheckListBox->count(); ++i) {
    QListWidgetItem* item = again->FormatsCheckListBox->item(i);
    const std::string ext = TOptionsForm::ItemExtension(item).toStdString();
    EXPECT_EQ(item->checkState() == Qt::Checked, ext != "bmp" && TImagingUtils::SelectedByDefault(ext))
        << item->text().toStdString();
  }
}

TEST_F(OptionsFormTest, LogBoxesFollowTheirRulesFromTheStoredState) {
  // Each row holds three stored values and what the dialog must show. A stored launch forces the
  // create box on. With both stored off, the launch box is unchecked and disabled. The folder box
  // shows its stored value and takes no part in the rule.
  struct TCase {
    bool CreateLog, LaunchLog, OpenOutDir;
    bool CreateChecked, LaunchChecked, LaunchEnabled;
  } cases[] = {
      {false, true, true, true, true, true},      // launching a log creates it
      {false, true, false, true, true, true},
      {false, false, true, false, false, false},  // no log: nothing to launch
      {false, false, false, false, false, false},
      {true, false, true, true, false, true},
      {true, true, false, true, true, true},
  };
  // Store rewrites the same file for each row, overwriting the row before it.
  for (const TCase& c : cases) {
    // The trace prints the three stored values as digits, such as "011".
    SCOPED_TRACE(testing::Message() << c.CreateLog << c.LaunchLog << c.OpenOutDir);
    Store([&](TRegistry& r) {
      r.WriteBool("CreateLog", c.CreateLog);
      r.WriteBool("LaunchLog", c.LaunchLog);
      r.WriteBool("OpenOutDir", c.OpenOutDir);
    });
    auto form = Open();
    EXPECT_EQ(form->CreateLogCheckBox->isChecked(), c.CreateChecked);
    EXPECT_EQ(form->LaunchLogCheckBox->isChecked(), c.LaunchChecked);
    EXPECT_EQ(form->LaunchLogCheckBox->isEnabled(), c.LaunchEnabled);
    EXPECT_EQ(form->OpenOutdirCheckBox->isChecked(), c.OpenOutDir);
    // Save stores what the boxes show, so a row stored as CreateLog 0 and LaunchLog 1 reads back
    // CreateLog 1.
    QTest::mouseClick(form->SaveButton, Qt::LeftButton);
    EXPECT_EQ(StoredInt("CreateLog"), c.CreateChecked);
    EXPECT_EQ(StoredInt("LaunchLog"), c.LaunchChecked);
    EXPECT_EQ(StoredInt("OpenOutDir"), c.OpenOutDir);
  }
}

TEST_F(OptionsFormTest, ClicksOnTheBehaviourBoxes) {
  // With no stored file, the defaults are a created log that is not launched.
  auto form = Open();
  ASSERT_TRUE(form->CreateLogCheckBox->isChecked());
  ASSERT_FALSE(form->LaunchLogCheckBox->isChecked());
  // The launch box is enabled while the log is on, so this click takes.
  Click(form->LaunchLogCheckBox);
  EXPECT_TRUE(form->LaunchLogCheckBox->isChecked());
  Click(form->CreateLogCheckBox);  // no log: the launch box is cleared and locked
  EXPECT_FALSE(form->CreateLogCheckBox->isChecked());
  EXPECT_FALSE(form->LaunchLogCheckBox->isChecked());
  EXPECT_FALSE(form->LaunchLogCheckBox->isEnabled());
  Click(form->LaunchLogCheckBox);  // disabled: nothing happens
  EXPECT_FALSE(form->LaunchLogCheckBox->isChecked());
  Click(form->OpenOutdirCheckBox);  // unchecking the folder box runs the same rule
  EXPECT_FALSE(form->LaunchLogCheckBox->isEnabled());
  // The launch box set while the log is off checks both.
  form->LaunchLogCheckBox->setChecked(true);
  // setChecked is used because the box is locked against clicks, and the rule reacts to the state
  // change itself, not only to clicks: the create box comes back on and the launch box is enabled
  // again.
  EXPECT_TRUE(form->CreateLogCheckBox->isChecked());
  EXPECT_TRUE(form->LaunchLogCheckBox->isEnabled());
  // CloseAtEnd starts unchecked, so one click makes it 1 in the store.
  Click(form->CloseAtEndCheckBox);
  QTest::mouseClick(form->SaveButton, Qt::LeftButton);
  EXPECT_EQ(StoredInt("OpenOutDir"), 0);
  EXPECT_EQ(StoredInt("CloseAtEnd"), 1);
  EXPECT_EQ(StoredInt("CreateLog"), 1);
  EXPECT_EQ(StoredInt("LaunchLog"), 1);
  // Save also updates the options the dialog edited. A second TOptions built from the file alone
  // must agree with them.
  EXPECT_FALSE(Options->OpenOutDir());
  EXPECT_TRUE(Options->CloseAtEnd());
  // The next run reads the saved options.
  EXPECT_FALSE(TOptions(*std::make_unique<TSettingsFile>(File()), Desktop()).OpenOutDir());
}

TEST_F(OptionsFormTest, TypedOutputFolder) {
  // Each row holds the typed text and the folder Save must store. A folder that does not exist,
  // blanks and empty input all fall back to Desktop. An existing folder is kept as typed, trailing
  // slash included.
  const std::string out = Dir.File("Out");
  struct TCase {
    std::string Typed;
    std::string Stored;
  } cases[] = {
      {Dir.File("does not exist"), Desktop()},
      {"   ", Desktop()},
      {"", Desktop()},
      {out + "/", out + "/"},
      {" " + out, Desktop()},  // the folder is taken as typed, blanks included
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Typed);
    // Removing the file resets the options, so each row starts from the Desktop default that the
    // first check expects.
    std::filesystem::remove(File());
    auto form = Open();
    EXPECT_EQ(form->OutputDirEdit->text().toStdString(), Desktop());
    form->OutputDirEdit->clear();
    // The edit is cleared and the text typed key by key, as a user would.
    QTest::keyClicks(form->OutputDirEdit, QString::fromStdString(c.Typed));
    QTest::mouseClick(form->SaveButton, Qt::LeftButton);
    // Save still accepts when the typed folder is refused; only the stored value falls back.
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(StoredString("OutputDir"), c.Stored);
    EXPECT_EQ(Options->OutputDir(), c.Stored);
  }
}

TEST_F(OptionsFormTest, NoFormatSelectedKeepsTheDialogOpenAndStoresNothing) {
  auto form = Open();
  ShowTab(*form, 1);
  // Select none, picked from the context menu, unchecks every item.
  UseOutputMenu(*form, form->SelectNoneItem);
  for (int i = 0; i < form->FormatsCheckListBox->count(); ++i)
    ASSERT_EQ(form->FormatsCheckListBox->item(i)->checkState(), Qt::Unchecked);
  // Switching away from the Formats tab lets the checks after Save prove that the dialog brings
  // that tab back.
  ShowTab(*form, 0);
  QString shown;
  // The handler is registered before the click, because the message box blocks the Save click
  // until it is answered.
  OnNextModal([&](QWidget* box) {
    shown = MessageText(box);
    ClickButton(box, "OK");
  });
  QTest::mouseClick(form->SaveButton, Qt::LeftButton);
  EXPECT_TRUE(shown.contains("You need to select at least one output format!")) << shown.toStdString();
  // The dialog stays open on the Formats tab with focus on the list. Nothing is written: neither
  // Language nor Format.png exists in the file, and the in-memory flags keep their defaults.
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->OptionsPageControl->currentWidget(), form->FormatsTab);
  EXPECT_EQ(form->focusWidget(), form->FormatsCheckListBox);
  EXPECT_EQ(StoredString("Language"), "<none>");
  // Only an output argument for Stored.
  int32_t v;
  EXPECT_FALSE(Stored("Format.png", v));
  for (const TFormatEntry& entry : Options->ImgFormats())
    EXPECT_EQ(entry.Flag, TImagingUtils::SelectedByDefault(entry.Ext) ? 1 : 0) << entry.Ext;

  // Select all checks every item again.
  UseOutputMenu(*form, form->SelectAllItem);
  for (int i = 0; i < form->FormatsCheckListBox->count(); ++i)
    EXPECT_EQ(form->FormatsCheckListBox->item(i)->checkState(), Qt::Checked);
}

TEST_F(OptionsFormTest, KeysCloseAsCancelUnlessSaveHasTheFocus) {
  // Each row opens a fresh dialog and changes CloseAtEnd so that a Save would show, then closes
  // the dialog in one way.
  struct TCase {
    const char* Name;
    std::function<void(TOptionsForm&)> Press;
    QDialog::DialogCode Result;
  } cases[] = {
      {"Escape", [](TOptionsForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }, QDialog::Rejected},
      {"Enter in the folder edit",
       [](TOptionsForm& f) {
         f.OutputDirEdit->setFocus();
         // Return in the edit closes the dialog as Cancel, because Cancel is the default button.
         QTest::keyClick(f.OutputDirEdit, Qt::Key_Return);
       },
       QDialog::Rejected},
      {"Cancel button", [](TOptionsForm& f) { QTest::mouseClick(f.CancelButton, Qt::LeftButton); }, QDialog::Rejected},
      {"Enter on Save",
       [](TOptionsForm& f) {
         f.SaveButton->setFocus();
         // Return on a focused push button presses that button, so here Save accepts.
         QTest::keyClick(f.SaveButton, Qt::Key_Return);
       },
       QDialog::Accepted},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removing the file before each row makes every row start from the defaults.
    std::filesystem::remove(File());
    auto form = Open();
    Click(form->CloseAtEndCheckBox);
    c.Press(*form);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), c.Result);
    // AppStyle is stored, as the Windows style from SetUp, only when the dialog was accepted, and
    // the in-memory CloseAtEnd changes only then too.
    EXPECT_EQ(StoredString("AppStyle"), c.Result == QDialog::Accepted ? "Windows" : "<none>");
    EXPECT_EQ(Options->CloseAtEnd(), c.Result == QDialog::Accepted);
  }
}

TEST_F(OptionsFormTest, StyleAppliesAtOnceAndStaysAfterCancel) {
  auto form = Open();
  ShowTab(*form, 2);
  QListWidget* themes = form->AppThemesListBox;
  // Windows is selected because SetUp applied it.
  ASSERT_EQ(themes->currentItem()->text(), "Windows");
  QStringList names;
  for (int i = 0; i < themes->count(); ++i) names << themes->item(i)->text();
  // The list shows the style manager's names in the manager's order.
  EXPECT_EQ(names, TStyleManager::StyleNames());
  QListWidgetItem* dark = themes->findItems("Fusion Dark", Qt::MatchExactly).value(0);
  ASSERT_NE(dark, nullptr);
  // A click selects the style and applies it at once to the whole application.
  QTest::mouseClick(themes->viewport(), Qt::LeftButton, {}, themes->visualItemRect(dark).center());
  EXPECT_EQ(TStyleManager::ActiveStyleName(), "Fusion Dark");
  // QTRY_VERIFY retries until the dark palette has reached the dialog, since the change arrives
  // through events.
  QTRY_VERIFY(form->palette().color(QPalette::Window).lightness() < 80);
  // Options holds the style at once. Cancel keeps it there and active, but writes nothing to the
  // file.
  EXPECT_EQ(Options->AppStyle(), "Fusion Dark");
  QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  EXPECT_EQ(StoredString("AppStyle"), "<none>");
  EXPECT_EQ(Options->AppStyle(), "Fusion Dark");
  EXPECT_EQ(TStyleManager::ActiveStyleName(), "Fusion Dark");

  // Reopened, the dialog shows the style in use; Save stores it.
  auto again = std::make_unique<TOptionsForm>(*Options, nullptr, Registry.get());
  // This dialog is built directly on the current Options and store rather than through Open, which
  // would reread a file where the style was never stored.
  again->show();
  EXPECT_EQ(again->AppThemesListBox->currentItem()->text(), "Fusion Dark");
  QTest::mouseClick(again->SaveButton, Qt::LeftButton);
  EXPECT_EQ(StoredString("AppStyle"), "Fusion Dark");
  // Puts back the style that later tests expect.
  TStyleManager::SetStyle("Windows");
}

TEST_F(OptionsFormTest, HintsCheckBoxPreviewsOnTheDialog) {
  // With hints stored off, the Save button reports no hints.
  Store([](TRegistry& r) { r.WriteBool("ShowHints", false); });
  auto form = Open();
  EXPECT_FALSE(form->ShowHintsCheckBox->isChecked());
  EXPECT_FALSE(TProgramHint::ShowHints(*form->SaveButton));
  ShowTab(*form, 2);
  // Clicking the box turns hints on for the dialog before anything is saved.
  Click(form->ShowHintsCheckBox);
  EXPECT_TRUE(TProgramHint::ShowHints(*form->SaveButton));
  // Save then stores the box and updates the options in memory.
  QTest::mouseClick(form->SaveButton, Qt::LeftButton);
  EXPECT_EQ(StoredInt("ShowHints"), 1);
  EXPECT_TRUE(Options->ShowHints());
}

TEST_F(OptionsFormTest, HelpOnF1AndHelpButtonWithAndWithoutTheBook) {
  // The first pass has the book beside the built program. The second points the program file into
  // the temp folder, where no book exists. Each pass tries F1 in the folder edit, then the Help
  // button.
  for (bool book : {true, false}) {
    // TearDown restores the program file for later tests.
    if (!book) TProgramHelp::SetProgramFile(QString::fromStdString(Dir.File("vorelle")));
    for (int way = 0; way < 2; ++way) {
      SCOPED_TRACE(testing::Message() << "book " << book << ", " << (way ? "Help button" : "F1"));
      auto form = Open();
      form->OutputDirEdit->setFocus();
      QString shown;
      // Only a missing book brings up a message box, so a handler is registered only then.
      if (!book)
        OnNextModal([&](QWidget* box) {
          shown = MessageText(box);
          ClickButton(box, "OK");
        });
      if (way)
        QTest::mouseClick(form->HelpButton, Qt::LeftButton);
      else
        QTest::keyClick(form->OutputDirEdit, Qt::Key_F1);
      if (book) {
        ASSERT_NE(TProgramHelp::Viewer(), nullptr);
        EXPECT_TRUE(TProgramHelp::Viewer()->isVisible());
        // With the default culture the viewer opens the English topic.
        EXPECT_EQ(TProgramHelp::Viewer()->CurrentTopic(), "en-US.html");
        // The viewer is deleted so the next pass starts without one.
        delete TProgramHelp::Viewer();
      } else {
        EXPECT_EQ(TProgramHelp::Viewer(), nullptr);
        EXPECT_TRUE(shown.contains("The program help file is not found! Maybe you need to reinstall the program?"))
            << shown.toStdString();
      }
      // Help never closes the dialog.
      EXPECT_TRUE(form->isVisible());
    }
  }
}

TEST_F(OptionsFormTest, FolderBrowserFillsTheEditWithATrailingDelimiter) {
  auto form = Open();
  const QString out = QString::fromStdString(Dir.File("Out"));
  QString title;
  OnNextModal([&](QWidget* w) {
    // The browser must be a Qt file dialog for this cast to succeed; a failed ASSERT here leaves
    // only the handler.
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    // Directory mode lets the browser pick folders only.
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->setDirectory(out);
    dialog->selectFile(out);
    // The dialog reads folders in the background; on a busy machine the
    // selection lands only once it has.
    for (int i = 0; i < 500 && dialog->selectedFiles() != QStringList{out}; ++i) QTest::qWait(10);
    // Accepts the browser with Out selected.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  QTest::mouseClick(form->SelectOutputDirButton, Qt::LeftButton);
  EXPECT_EQ(title, "Select the output directory");
  // The chosen folder comes back with a trailing '/' added.
  EXPECT_EQ(form->OutputDirEdit->text(), out + "/");

  // Cancelling the browser leaves the edit alone.
  OnNextModal([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
  // A rejected browser leaves the edit with the folder chosen before.
  QTest::mouseClick(form->SelectOutputDirButton, Qt::LeftButton);
  EXPECT_EQ(form->OutputDirEdit->text(), out + "/");
}

namespace {

// A catalog translating some of the dialog's texts into German and Arabic.
std::string DialogCatalog() {
  // LiteralID turns the English message into the ID the catalog keys literals by. It fills the %1
  // of the Literal entry, so the German text is found for that message.
  const QString noFormat = I18n::LiteralID("You need to select at least one output format!");
  // Only these few texts have translations: five in German and only the caption in Arabic. Cancel
  // has none, so it stays English.
  return QString::fromUtf8(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<i18nCatalog Locale=\"en\">"
             "<Domain Name=\"OptionsForm\">"
             "<Property ID=\".Caption\"><Value>Vorelle - Options</Value>"
             "<Translation Locale=\"de-DE\">Vorelle - Optionen</Translation>"
             "<Translation Locale=\"ar-SA\">\xD8\xAE\xD9\x8A\xD8\xA7\xD8\xB1\xD8\xA7\xD8\xAA</Translation></Property>"
             "<Property ID=\"BehaviourTab.Caption\"><Value>Behaviour</Value>"
             "<Translation Locale=\"de-DE\">Verhalten</Translation></Property>"
             "<Property ID=\"SaveButton.Caption\"><Value>Save</Value>"
             "<Translation Locale=\"de-DE\">Speichern</Translation></Property>"
             "<Property ID=\"OutputDirLabel.Caption\"><Value>Output directory</Value>"
             "<Translation Locale=\"de-DE\">Ausgabeordner f\xC3\xBCr alle konvertierten Bilder</Translation></Property>"
             "<Literal ID=\"%1\"><Value>You need to select at least one output format!</Value>"
             "<Translation Locale=\"de-DE\">Mindestens ein Ausgabeformat w\xC3\xA4hlen!</Translation></Literal>"
             "</Domain></i18nCatalog>")
      .arg(noFormat)
      .toStdString();
}

void ChooseCulture(TOptionsForm& Form, const char* Locale) {
  // Home, then Down key by key, at most once per entry, until the selected culture has Locale.
  // Going through keys lets the box apply the culture as it would a user's choice.
  I18n::TCultureBox* box = Form.CultureBox;
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Home);
  for (int i = 0; i < box->count() && std::string(box->SelectedCulture()->Locale) != Locale; ++i)
    QTest::keyClick(box, Qt::Key_Down);
  // The assert fails when no entry has that locale.
  ASSERT_STREQ(box->SelectedCulture()->Locale, Locale);
}

}  // namespace

TEST_F(OptionsFormTest, LanguageAppliesAtOnceAndOnlySaveStoresIt) {
  {
    // The stream is a temporary, so the file is complete and closed before the module reads it.
    std::ofstream(Dir.File("vorelle.i18n"), std::ios::binary) << DialogCatalog();
  }
  I18n::TLocalizationModule module(nullptr, QString::fromStdString(Dir.File("vorelle.i18n")));
  I18n::TLocalizer* localizer = module.Localizer();
  // Starts from the default culture.
  localizer->SetCulture(nullptr);
  {
    auto form = Open();
    ShowTab(*form, 2);
    // Choosing German changes the open dialog at once.
    ChooseCulture(*form, "de-DE");
    EXPECT_EQ(form->windowTitle(), "Vorelle - Optionen");
    EXPECT_EQ(form->OptionsPageControl->tabText(0), "Verhalten");
    EXPECT_EQ(form->SaveButton->text(), "Speichern");
    EXPECT_EQ(form->CancelButton->text(), "Cancel");
    // The longer caption is not clipped.
    EXPECT_GE(form->OutputDirLabel->width(), form->OutputDirLabel->sizeHint().width());
    // Cancel closes the dialog but leaves the chosen culture active.
    QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  }
  // The localizer keeps German after Cancel, while the store holds no Language and Options still
  // says en-US.
  EXPECT_STREQ(localizer->Culture()->Locale, "de-DE");
  // Help follows the program's language.
  EXPECT_EQ(TProgramHelp::CultureTopic(), "de-DE.html");
  // The help viewer opens the topic of the culture in use, not the stored language.
  ASSERT_TRUE(TProgramHelp::OpenProgramHelp());
  EXPECT_EQ(TProgramHelp::Viewer()->CurrentTopic(), "de-DE.html");
  EXPECT_EQ(StoredString("Language"), "<none>");
  EXPECT_EQ(Options->Language(), "en-US");
  {
    // Opened while the localizer is German, the dialog shows German, and the box selects de-DE.
    auto form = Open();
    EXPECT_EQ(form->SaveButton->text(), "Speichern");
    EXPECT_STREQ(form->CultureBox->SelectedCulture()->Locale, "de-DE");
    ShowTab(*form, 1);
    QString shown;
    // Select none followed by Save brings up the German literal from the catalog.
    UseOutputMenu(*form, form->SelectNoneItem);
    OnNextModal([&](QWidget* box) {
      shown = MessageText(box);
      ClickButton(box, "OK");
    });
    QTest::mouseClick(form->SaveButton, Qt::LeftButton);
    EXPECT_TRUE(shown.contains(QString::fromUtf8("Mindestens ein Ausgabeformat w\xC3\xA4hlen!"))) << shown.toStdString();
    UseOutputMenu(*form, form->SelectAllItem);
    QTest::mouseClick(form->SaveButton, Qt::LeftButton);
    // Only this accepted Save writes Language.
    EXPECT_EQ(StoredString("Language"), "de-DE");
  }
  {
    // A right-to-left language mirrors the dialog at once.
    auto form = Open();
    ShowTab(*form, 2);
    ChooseCulture(*form, "ar-SA");
    // Arabic turns the whole dialog right to left at once.
    EXPECT_EQ(form->layoutDirection(), Qt::RightToLeft);
    // Wider than designed only by what the format names need.
    const int grow = form->FormatsCheckListBox->width() - 305, widen = form->width() - 361;
    // In right to left, Save takes Help's place at the left and Help takes Save's at the right.
    // Right-aligned controls keep a 16 px margin to the page's right edge, and right() + 1 is used
    // because QRect::right is the last pixel inside.
    EXPECT_EQ(form->SaveButton->geometry(), QRect(8, 370, 75, 25));
    EXPECT_EQ(form->HelpButton->geometry(), QRect(278 + widen, 370, 75, 25));
    QWidget* page = form->BehaviourTab;
    EXPECT_EQ(form->OutputDirLabel->geometry().right() + 1, page->width() - 16);
    EXPECT_EQ(form->CreateLogCheckBox->geometry().right() + 1, page->width() - 16);
    // The edit keeps its width and is placed from the right, at page width − 16 − (260 + grow).
    EXPECT_EQ(form->OutputDirEdit->geometry(), QRect(page->width() - 16 - 260 - grow, 33, 260 + grow, 22));
    EXPECT_EQ(form->FormatsCheckListBox->geometry(), QRect(page->width() - 16 - 305 - grow, 33, 305 + grow, 274));
    // A dialog opened in that language is mirrored from the start.
    auto second = Open();
    // A dialog opened while Arabic is active gets the same mirrored places as the one that was
    // switched.
    EXPECT_EQ(second->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(second->SaveButton->geometry(), QRect(8, 370, 75, 25));
    EXPECT_EQ(second->OutputDirEdit->geometry(), form->OutputDirEdit->geometry());
    EXPECT_EQ(second->ShowHintsCheckBox->geometry(), form->ShowHintsCheckBox->geometry());
    // The second dialog is destroyed before switching back, so only the first one is checked
    // afterwards.
    second.reset();
    ChooseCulture(*form, "de-DE");
    // Switching back to German mirrors the dialog back: left to right, Save at the right again,
    // label at x 16.
    EXPECT_EQ(form->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(form->SaveButton->geometry(), QRect(278 + widen, 370, 75, 25));
    EXPECT_EQ(form->OutputDirLabel->x(), 16);
  }
  // Resets the culture for later tests.
  localizer->SetCulture(nullptr);
}

namespace {

template <typename T>
T* OutputControl(TOptionsForm& Form, const char* Name) {
  // Finds the setting by name, asks the output page for its control and casts it to T; a control
  // of another type gives nullptr.
  return qobject_cast<T*>(Form.OutputTab->Control(*FindOutputSetting(Name)));
}

// Types a number into a spin box as a user does: select all, type, Tab.
void TypeNumber(QSpinBox* Box, int Value) {
  // Ctrl+A selects the whole text so the typed digits replace it. Tab leaves the box, which makes
  // it take the typed value. A digit that would leave the range is refused, so typing 99999 ends
  // as 9999.
  Box->setFocus();
  QTest::keyClick(Box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(Box, QString::number(Value));
  QTest::keyClick(Box, Qt::Key_Tab);
}

// Picks the entry of a combo box whose text is Text with the keyboard.
void Pick(QComboBox* Box, const QString& Text) {
  // The entry's index is found first. Home and Down then step to it by keyboard, so the box's own
  // change handling runs.
  const int target = Box->findText(Text);
  ASSERT_GE(target, 0) << Text.toStdString();
  Box->setFocus();
  QTest::keyClick(Box, Qt::Key_Home);
  for (int i = 0; i < target; ++i) QTest::keyClick(Box, Qt::Key_Down);
  ASSERT_EQ(Box->currentText(), Text);
}

}  // namespace

TEST_F(OptionsFormTest, OutputSettingsAreShownFromTheStoreSavedAndLeftByCancel) {
  // Three values are stored; every other output setting shows its default.
  Store([](TRegistry& r) {
    r.WriteInteger("Jpeg.Quality", 77);
    r.WriteInteger("Png.Filter", 6);
    r.WriteInteger("Background.Color", 0x123456);
  });
  // The colour chooser is swapped for one that records the colour it is offered and returns
  // 0x204060 as the pick. The original is put back before the last dialog.
  TOutputSettingsPage::TColorChooser savedChooser = TOutputSettingsPage::ColorChooser;
  QColor offered;
  TOutputSettingsPage::ColorChooser = [&](const QColor& Initial, QWidget*, const QString&) {
    offered = Initial;
    return QColor(0x20, 0x40, 0x60);
  };
  {
    auto form = Open();
    // Shows the Output page directly. The short wait lets pending events run before the controls
    // are read.
    form->OptionsPageControl->setCurrentWidget(form->OutputTab);
    QTest::qWait(10);
    // The stored values are shown; those not stored show their defaults.
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Jpeg.Quality")->value(), 77);
    // The stored 6 appears as the combo's Adaptive entry.
    EXPECT_EQ(OutputControl<QComboBox>(*form, "Png.Filter")->currentText(), "Adaptive");
    // Settings that were not stored show their defaults within their ranges: compression 0 of at
    // most 9, quality from 1, and MipMaps showing its special text at its lowest value.
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Png.CompressLevel")->value(), 0);
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Png.CompressLevel")->maximum(), 9);
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Jpeg.Quality")->minimum(), 1);
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Dds.MipMaps")->specialValueText(), "All levels");
    // Sizes and the colour wait for their mode.
    EXPECT_FALSE(OutputControl<QSpinBox>(*form, "Resize.Width")->isEnabled());
    // The size fields and the colour button stay disabled until a mode that uses them is picked.
    EXPECT_FALSE(OutputControl<QPushButton>(*form, "Background.Color")->isEnabled());

    // SelectGroup shows the jpg group. Picking png through its entry's data then shows the PNG
    // controls and hides the JPEG ones.
    ASSERT_TRUE(form->OutputTab->SelectGroup("jpg"));
    TypeNumber(OutputControl<QSpinBox>(*form, "Jpeg.Quality"), 85);
    Pick(form->OutputTab->FormatComboBox, form->OutputTab->FormatComboBox->itemText(
                                              form->OutputTab->FormatComboBox->findData("png")));
    EXPECT_TRUE(OutputControl<QSpinBox>(*form, "Png.CompressLevel")->isVisible());
    EXPECT_FALSE(OutputControl<QSpinBox>(*form, "Jpeg.Quality")->isVisible());
    TypeNumber(OutputControl<QSpinBox>(*form, "Png.CompressLevel"), 6);
    // Fit within enables Width and leaves Percent disabled.
    Pick(OutputControl<QComboBox>(*form, "Resize.Mode"), "Fit within");
    EXPECT_TRUE(OutputControl<QSpinBox>(*form, "Resize.Width")->isEnabled());
    EXPECT_FALSE(OutputControl<QSpinBox>(*form, "Resize.Percent")->isEnabled());
    TypeNumber(OutputControl<QSpinBox>(*form, "Resize.Width"), 800);
    TypeNumber(OutputControl<QSpinBox>(*form, "Resize.Height"), 99999);  // the fifth 9 is refused: over the range
    Pick(OutputControl<QComboBox>(*form, "Resize.Filter"), "Lanczos");
    // Flatten onto a colour enables the colour button, and clicking it passes the stored colour to
    // the chooser as the starting colour.
    Pick(OutputControl<QComboBox>(*form, "Background.Flatten"), "Flatten onto a colour");
    auto* colour = OutputControl<QPushButton>(*form, "Background.Color");
    ASSERT_TRUE(colour->isEnabled());
    QTest::mouseClick(colour, Qt::LeftButton);
    EXPECT_EQ(offered, QColor(0x12, 0x34, 0x56));

    // Cancel stores nothing and leaves the options in memory as they were.
    QTest::mouseClick(form->CancelButton, Qt::LeftButton);
    // Cancel stores nothing: quality stays 77, compression is still absent, and the options in
    // memory keep 77.
    EXPECT_EQ(StoredInt("Jpeg.Quality"), 77);
    int32_t unused;
    EXPECT_FALSE(Stored("Png.CompressLevel", unused));
    EXPECT_EQ(Options->OutputValue(*FindOutputSetting("Jpeg.Quality")), 77);
  }
  {
    // A second dialog gets the same edits, this time followed by Save.
    auto form = Open();
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Jpeg.Quality")->value(), 77);
    TypeNumber(OutputControl<QSpinBox>(*form, "Jpeg.Quality"), 85);
    TypeNumber(OutputControl<QSpinBox>(*form, "Png.CompressLevel"), 6);
    Pick(OutputControl<QComboBox>(*form, "Resize.Mode"), "Fit within");
    TypeNumber(OutputControl<QSpinBox>(*form, "Resize.Width"), 800);
    TypeNumber(OutputControl<QSpinBox>(*form, "Resize.Height"), 99999);
    Pick(OutputControl<QComboBox>(*form, "Resize.Filter"), "Lanczos");
    Pick(OutputControl<QComboBox>(*form, "Background.Flatten"), "Flatten onto a colour");
    QTest::mouseClick(OutputControl<QPushButton>(*form, "Background.Color"), Qt::LeftButton);
    QTest::mouseClick(form->SaveButton, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Accepted);
  }
  // Resize.Mode 1 stands for Fit within, Resize.Filter 7 for Lanczos, and Background.Flatten 1 for
  // flattening onto a colour. Background.Color is what the chooser returned, and Png.Filter keeps
  // its stored 6. Resize.NoEnlarge and Jpeg.Subsampling were never touched, yet Save stores them
  // with the values the page showed.
  const std::vector<std::pair<const char*, int32_t>> expected = {
      {"Jpeg.Quality", 85},  {"Png.CompressLevel", 6},     {"Png.Filter", 6},          {"Resize.Mode", 1},
      {"Resize.Width", 800}, {"Resize.Height", 9999},     {"Resize.Filter", 7},       {"Resize.NoEnlarge", 1},
      {"Background.Flatten", 1}, {"Background.Color", 0x204060}, {"Jpeg.Subsampling", 0}};
  for (const auto& [name, value] : expected) EXPECT_EQ(StoredInt(name), value) << name;
  // The original chooser is restored.
  TOutputSettingsPage::ColorChooser = savedChooser;
  // The next dialog shows what was saved.
  auto form = Open();
  // The next dialog shows what was saved.
  EXPECT_EQ(OutputControl<QComboBox>(*form, "Resize.Filter")->currentText(), "Lanczos");
  EXPECT_EQ(OutputControl<QSpinBox>(*form, "Resize.Height")->value(), 9999);
}

TEST_F(OptionsFormTest, OutputPageIsTranslatedAndMirrored) {
  const QString catalog = UiTest::AppBuildDir() + QStringLiteral("/I18n/vorelle.i18n");
  // Skipped when the built catalog is not there.
  if (!QFile::exists(catalog)) GTEST_SKIP() << "no catalog at " << catalog.toStdString();
  I18n::TLocalizationModule module(nullptr, catalog);
  // German from the shipped catalog reaches the tab, the group title, the labels, the combo
  // entries, the special text, the format group entry and the tooltips.
  module.Localizer()->SetCultureName("de-DE");
  {
    auto form = Open();
    form->OptionsPageControl->setCurrentWidget(form->OutputTab);
    EXPECT_EQ(form->OptionsPageControl->tabText(3), "Ausgabe");
    EXPECT_EQ(form->OutputTab->ResizeGroupBox->title(), QString::fromUtf8("Größe ändern"));
    EXPECT_EQ(form->OutputTab->Label(*FindOutputSetting("Jpeg.Quality"))->text(), QString::fromUtf8("Qualität"));
    EXPECT_EQ(OutputControl<QComboBox>(*form, "Resize.Mode")->itemText(1), "Einpassen in");
    EXPECT_EQ(OutputControl<QSpinBox>(*form, "Dds.MipMaps")->specialValueText(), "Alle Stufen");
    const int indexed = form->OutputTab->FormatComboBox->findData("indexed");
    EXPECT_EQ(form->OutputTab->FormatComboBox->itemText(indexed), "Palettenformate (GIF, XPM ...)");
    // The group's tooltip is translated, so it no longer starts with the English word.
    EXPECT_FALSE(form->OutputTab->ResizeGroupBox->toolTip().startsWith("Choose"));
  }
  module.Localizer()->SetCultureName("ar-SA");
  {
    auto form = Open();
    form->OptionsPageControl->setCurrentWidget(form->OutputTab);
    QTest::qWait(10);
    // Arabic mirrors the Output page.
    EXPECT_TRUE(form->OutputTab->isRightToLeft());
    // The label stands right of its field, the group's contents mirrored.
    QLabel* label = form->OutputTab->FormatLabel;
    QWidget* box = form->OutputTab->FormatComboBox;
    // Both positions are mapped into the dialog's coordinates so that they compare across parents;
    // the label lies further right.
    EXPECT_GT(label->mapTo(form.get(), QPoint()).x(), box->mapTo(form.get(), QPoint()).x());
    EXPECT_EQ(form->OutputTab->FormatLabel->text(), QString::fromUtf8("صيغة الإخراج"));
  }
  // Puts English back for later tests.
  module.Localizer()->SetCultureName("en-US");
}

// The boxes of the folder walk and of skipping show what is stored, are off
// by default, and Save stores what they show under their own names.
TEST_F(OptionsFormTest, FolderAndSkipBoxesShowAndStoreTheirOptions) {
  // With nothing stored, both boxes are off.
  auto form = Open();
  EXPECT_FALSE(form->ConvertFoldersCheckBox->isChecked());
  EXPECT_FALSE(form->SkipExistingCheckBox->isChecked());
  EXPECT_EQ(form->ConvertFoldersCheckBox->text(), "Convert the images inside dropped folders");
  EXPECT_EQ(form->SkipExistingCheckBox->text(), "Skip outputs that already exist");
  // The first dialog is closed before the rows start.
  form.reset();
  struct TCase {
    bool Folders, Skip;
    bool ClickFolders, ClickSkip;
  } cases[] = {{false, false, true, false}, {true, false, false, true}, {true, true, true, true}, {false, true, false, false}};
  // Each row holds a stored value and whether to click the box. Save stores the stored value
  // flipped by a click. For example, a stored Folders 1 without a click stays 1, and a stored Skip
  // 0 with a click becomes 1.
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Folders << c.Skip << c.ClickFolders << c.ClickSkip);
    Store([&](TRegistry& r) {
      r.WriteBool("ConvertFolders", c.Folders);
      r.WriteBool("SkipExisting", c.Skip);
    });
    auto dialog = Open();
    EXPECT_EQ(dialog->ConvertFoldersCheckBox->isChecked(), c.Folders);
    EXPECT_EQ(dialog->SkipExistingCheckBox->isChecked(), c.Skip);
    if (c.ClickFolders) Click(dialog->ConvertFoldersCheckBox);
    if (c.ClickSkip) Click(dialog->SkipExistingCheckBox);
    QTest::mouseClick(dialog->SaveButton, Qt::LeftButton);
    // != on two bools acts as exclusive or.
    EXPECT_EQ(StoredInt("ConvertFolders"), c.Folders != c.ClickFolders);
    EXPECT_EQ(StoredInt("SkipExisting"), c.Skip != c.ClickSkip);
  }
}

// The two boxes keep their whole caption in every shipped language (the
// translations as the PO files give them).
TEST_F(OptionsFormTest, FolderAndSkipCaptionsFitInEveryLanguage) {
  auto form = Open();
  const QDir folder(QStringLiteral(VORELLE_SOURCE_DIR "/app/program/I18n"));
  // Reads every PO file in the source tree, of which there must be at least eight.
  const QStringList files = folder.entryList({QStringLiteral("*.po")}, QDir::Files);
  ASSERT_GE(files.size(), 8);
  for (const QString& name : files) {
    QFile file(folder.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (QCheckBox* box : {form->ConvertFoldersCheckBox, form->SkipExistingCheckBox}) {
      // Looks for the msgid with the box's English caption followed on the next line by its
      // msgstr. The caption taken is what lies between that msgstr's opening quote and the next
      // quote.
      const QString id = QStringLiteral("msgid \"") + box->text() + QStringLiteral("\"\nmsgstr \"");
      const qsizetype at = text.indexOf(id);
      ASSERT_GE(at, 0) << name.toStdString() << " lacks " << box->text().toStdString();
      const qsizetype start = at + id.size();
      const QString caption = text.mid(start, text.indexOf(QLatin1Char('"'), start) - start);
      // An empty msgstr fails the check.
      ASSERT_FALSE(caption.isEmpty()) << name.toStdString();
      // A probe box with the translated caption, parented to the Behaviour page and given the
      // box's font, measures the width that caption needs; it is destroyed at the end of each
      // pass.
      QCheckBox probe(caption, form->BehaviourTab);
      probe.setFont(box->font());
      // The box starts at x 16 and must end at least 8 px inside the page, so 16 + hint must not
      // exceed page width − 8.
      EXPECT_LE(16 + probe.sizeHint().width(), form->BehaviourTab->width() - 8)
          << name.toStdString() << ": " << caption.toStdString();
    }
  }
}

// The metadata and colour group: three boxes with their defaults (turn
// upright and keep metadata on, sRGB off), clicked and saved under their own
// names; the group's title is the one screen readers get.
TEST_F(OptionsFormTest, MetadataBoxesAreClickedAndStored) {
  // The three boxes, each with its name in the store and its default.
  const struct {
    const char* Name;
    bool Default;
  } boxes[] = {{"Metadata.AutoOrient", true}, {"Metadata.Keep", true}, {"Metadata.ToSRGB", false}};
  {
    auto form = Open();
    // The Output page is shown, with a short wait before its controls are read.
    form->OptionsPageControl->setCurrentWidget(form->OutputTab);
    QTest::qWait(10);
    EXPECT_EQ(form->OutputTab->MetadataGroupBox->title(), "Metadata and colour");
    for (const auto& b : boxes) {
      auto* box = OutputControl<QCheckBox>(*form, b.Name);
      ASSERT_NE(box, nullptr) << b.Name;
      // Each box sits in the metadata group, starts at its default, has a tooltip and toggles on
      // one click.
      EXPECT_EQ(box->parentWidget(), form->OutputTab->MetadataGroupBox) << b.Name;
      EXPECT_EQ(box->isChecked(), b.Default) << b.Name;
      EXPECT_FALSE(box->toolTip().isEmpty()) << b.Name;
      // Polishing first gives the box its final style and size, so the click 6 px from the left
      // hits the indicator.
      box->ensurePolished();
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
      EXPECT_EQ(box->isChecked(), !b.Default) << b.Name;
    }
    // Named by a wrapping label; a click on the label toggles its box.
    QLabel* keep = form->OutputTab->Label(*FindOutputSetting("Metadata.Keep"));
    // The label of the Keep box must exist before it is clicked.
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->text(), "Keep metadata");
    EXPECT_TRUE(keep->wordWrap());
    // After the loop Keep is off. The first click on its label turns it on and the second turns it
    // off again, so Save stores all three as the opposite of their defaults.
    QTest::mouseClick(keep, Qt::LeftButton);
    EXPECT_TRUE(OutputControl<QCheckBox>(*form, "Metadata.Keep")->isChecked());
    QTest::mouseClick(keep, Qt::LeftButton);
    QTest::mouseClick(form->SaveButton, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Accepted);
  }
  // Saved values are 0 for the two boxes that default to on and 1 for sRGB.
  for (const auto& b : boxes) EXPECT_EQ(StoredInt(b.Name), b.Default ? 0 : 1) << b.Name;
  auto form = Open();
  // A reopened dialog shows the saved, non-default states.
  for (const auto& b : boxes) EXPECT_EQ(OutputControl<QCheckBox>(*form, b.Name)->isChecked(), !b.Default) << b.Name;
}
