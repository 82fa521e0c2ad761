/*
 * Builds the options dialog, fills it from the caller's TOptions and writes the edited values back
 * on Save. CreateComponents places named, fixed-position controls on four tabs, widens them to fit
 * the format names and connects the signals. The constructor then starts the translator, whose
 * callbacks resize and re-describe the controls after each translation or mirroring, and
 * FormCreate loads the values. SaveButtonClick stores a copy of the options and copies it into the
 * caller's options only when storing succeeds. An event filter on the dialog and its children
 * handles F1, keeps tab captions and tips in step with their pages, and re-runs AutoSizeControls,
 * which FSizing guards against re-entry.
 */
#include "OptionsForm.h"

#include <QAction>
#include <QCoreApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QWindow>
#include <algorithm>

#include "AccessibleTexts.h"
#include "CultureBox.h"
#include "FormTranslator.h"
#include "LocalizationModule.h"
#include "Localizer.h"
#include "MessageDialog.h"
#include "OutputFormats.h"
#include "OutputSettingsPage.h"
#include "ProgramHelp.h"
#include "ProgramHint.h"
#include "StyleManager.h"
#include "WindowMover.h"

namespace Vorelle {

namespace {

// Data role under which each format item keeps its extension; one past Qt::UserRole, so it cannot
// clash with Qt's own roles.
const int ExtensionRole = Qt::UserRole + 1;

// True for an empty string and for whitespace only, such as "  ".
bool IsBlank(const QString& S) { return S.trimmed().isEmpty(); }

// Every control gets an object name, the key the translator uses to find its caption and hint, and
// a fixed rectangle, since the dialog has no layouts.
template <typename T>
T* Create(QWidget* Parent, const char* Name, const QRect& Bounds) {
  T* w = new T(Parent);
  w->setObjectName(Name);
  w->setGeometry(Bounds);
  return w;
}

// Tabs that can tell the place of their pages before they are first shown.
class TPageControl : public QTabWidget {
public:
  using QTabWidget::QTabWidget;
  // initStyleOption fills in the tab bar's shape and size, and the style turns that into the
  // rectangle the pages get. Only its size is kept, so the result depends on the tab widget's
  // current size, not on a finished layout.
  QSize PageSize() const {
    QStyleOptionTabWidgetFrame option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this).size();
  }
};

}  // namespace

// Text is sized in pixels, not points, to match the pixel-based control positions.
QFont TOptionsForm::FormFont() {
  QFont font;
  if (QFontDatabase::hasFamily("Tahoma")) {
    font.setFamily("Tahoma");
  } else {
    font.setFamilies({"DejaVu Sans", "Liberation Sans", "Noto Sans"});
    font.setStyleHint(QFont::SansSerif);
  }
  font.setPixelSize(12);
  return font;
}

// Options is held by reference; only Save and a theme choice write into it.
TOptionsForm::TOptionsForm(TOptions& Options, QWidget* Owner, TRegistry* Registry)
    : QDialog(Owner), FOptions(Options), FRegistry(Registry) {
  CreateComponents();
  // The translator takes the designed texts before the lists are filled:
  // format and style names are not translated.
  Translator = new I18n::TTranslator(this);
  Translator->setObjectName("Translator");
  // Runs after each translation: the output page retranslates its own texts first, then the labels
  // are resized to the new texts and the accessible texts are renewed in the new language.
  Translator->OnAfterTranslate = [this](I18n::TTranslator*) {
    OutputTab->Retranslate();
    AutoSizeControls();
    DescribeControls();
  };
  // Mirroring moves the edge each label keeps, so sizes are recomputed.
  Translator->OnAfterFlipLayout = [this](I18n::TTranslator*) { AutoSizeControls(); };
  Translator->Start();
  // Accessible texts are set once here; the translate callback renews them later.
  DescribeControls();
  FormCreate();
}

TOptionsForm::~TOptionsForm() = default;

void TOptionsForm::CreateComponents() {
  setObjectName("OptionsForm");
  setWindowTitle("Vorelle - Options");
  // Title, system menu and close button only, with no minimise or maximise.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  // Designed size; WidenForFormatNames may make it wider, never narrower.
  setFixedSize(361, 400);
  setFont(FormFont());
  // The layout below is designed left to right; the translator mirrors it
  // for right-to-left languages, also when one is current at creation.
  setLayoutDirection(Qt::LeftToRight);

  auto* pageControl = Create<TPageControl>(this, "OptionsPageControl", {8, 8, 348, 356});
  OptionsPageControl = pageControl;
  OptionsPageControl->setUsesScrollButtons(false);
  // A page carries its caption as window title and its hint as tooltip; the event filter copies
  // later changes of either, such as translations, onto the tab.
  auto addTab = [this](const char* Name, const char* Caption, const char* Hint) {
    auto* tab = new QWidget;
    tab->setObjectName(Name);
    tab->setWindowTitle(Caption);
    tab->setToolTip(Hint);
    tab->installEventFilter(this);
    int index = OptionsPageControl->addTab(tab, Caption);
    OptionsPageControl->setTabToolTip(index, Hint);
    return tab;
  };
  // Labels start 10 pixels wide; AutoSizeControls, through FAutoSized, gives them the width of
  // their text.
  auto label = [this](QWidget* Parent, const char* Name, int X, int Y, const char* Caption, const char* Hint) {
    auto* l = Create<QLabel>(Parent, Name, {X, Y, 10, 14});
    l->setText(Caption);
    l->setToolTip(Hint);
    l->installEventFilter(this);
    FAutoSized << l;
    return l;
  };
  // Check boxes also start as 10-pixel placeholders sized later by AutoSizeControls.
  auto checkBox = [this](QWidget* Parent, const char* Name, int X, int Y, const char* Caption, const char* Hint) {
    auto* c = Create<QCheckBox>(Parent, Name, {X, Y, 10, 17});
    c->setText(Caption);
    c->setToolTip(Hint);
    FAutoSized << c;
    return c;
  };

  BehaviourTab = addTab("BehaviourTab", "Behaviour", "This tab allow you to edit program behaviour options");
  const char* outputDirHint = "Determine the program output directory, which is used to store the converted images";
  OutputDirLabel = label(BehaviourTab, "OutputDirLabel", 16, 14, "Output directory", outputDirHint);
  OutputDirEdit = Create<QLineEdit>(BehaviourTab, "OutputDirEdit", {16, 33, 260, 22});
  OutputDirEdit->setToolTip(outputDirHint);
  // Stands right of the edit; WidenForFormatNames shifts it by as much as the edit grows.
  SelectOutputDirButton = Create<QPushButton>(BehaviourTab, "SelectOutputDirButton", {282, 31, 35, 25});
  SelectOutputDirButton->setText("...");
  SelectOutputDirButton->setToolTip(
      "Press this button to choose the output directory from the standard Windows dialog");
  CloseAtEndCheckBox =
      checkBox(BehaviourTab, "CloseAtEndCheckBox", 16, 73, "Close the program when conversion finish",
               "Check this option to tell the program that close itself after the images conversion finish");
  OpenOutdirCheckBox =
      checkBox(BehaviourTab, "OpenOutdirCheckBox", 16, 96, "Open the output dir when conversion finish",
               "Check this option to tell the program that open the output directory when the conversion finish");
  CreateLogCheckBox = checkBox(
      BehaviourTab, "CreateLogCheckBox", 16, 119, "Create a log file with conversion information",
      "Check this option to tell the program that you want to create a log file with last use information");
  LaunchLogCheckBox =
      checkBox(BehaviourTab, "LaunchLogCheckBox", 16, 142, "Launch the log file when the conversion finish",
               "Check this option to tell the program that must launch the created last use log");
  ConvertFoldersCheckBox = checkBox(
      BehaviourTab, "ConvertFoldersCheckBox", 16, 165, "Convert the images inside dropped folders",
      "Check this option to convert the image files inside a dropped folder and its subfolders, keeping the tree");
  SkipExistingCheckBox = checkBox(
      BehaviourTab, "SkipExistingCheckBox", 16, 188, "Skip outputs that already exist",
      "Check this option to leave converted files that already exist as they are, so an interrupted run goes on "
      "where it stopped");

  FormatsTab = addTab("FormatsTab", "Formats", "This tab allow you to edit the currently selected output formats");
  const char* formatsHint = "Choose from this list the output formats that you want to use when convert image files";
  OutputFormatsLabel = label(FormatsTab, "OutputFormatsLabel", 16, 14, "Output formats", formatsHint);
  // Items are added by FormCreate; the custom policy lets a right click open OutputMenu instead of
  // a default menu.
  FormatsCheckListBox = Create<QListWidget>(FormatsTab, "FormatsCheckListBox", {16, 33, 305, 274});
  FormatsCheckListBox->setToolTip(formatsHint);
  FormatsCheckListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  OutputMenu = new QMenu(this);
  OutputMenu->setObjectName("OutputMenu");
  SelectAllItem = OutputMenu->addAction("Select all");
  SelectAllItem->setObjectName("SelectAllItem");
  SelectNoneItem = OutputMenu->addAction("Select none");
  SelectNoneItem->setObjectName("SelectNoneItem");

  InterfaceTab = addTab("InterfaceTab", "Interface", "This tab allow you to edit the program interface options");
  const char* languageHint = "Choose from this list one of the available languages to use on the program user interface";
  LanguageLabel = label(InterfaceTab, "LanguageLabel", 16, 14, "Language", languageHint);
  // The language list is bound to the first localizer instance.
  CultureBox = new I18n::TCultureBox(InterfaceTab, I18n::TLocalizer::FirstInstance());
  CultureBox->setObjectName("CultureBox");
  CultureBox->setGeometry(16, 33, 305, 22);
  CultureBox->setToolTip(languageHint);
  const char* themeHint = "Choose from this list the theme that you want to use in the program";
  AppThemeLabel = label(InterfaceTab, "AppThemeLabel", 16, 73, "Theme", themeHint);
  AppThemesListBox = Create<QListWidget>(InterfaceTab, "AppThemesListBox", {16, 93, 305, 97});
  AppThemesListBox->setToolTip(themeHint);
  ShowHintsCheckBox = checkBox(
      InterfaceTab, "ShowHintsCheckBox", 16, 206, "Show program hints in certain interfaz controls",
      "Check this option to show certain hints and notes when the mouse is over some interfaz controls");

  // Created without a parent; addTab below reparents it. Its texts go through GetText, so it uses
  // this dialog's translator.
  OutputTab = new TOutputSettingsPage(nullptr, [this](const QString& Text) { return GetText(Text); });
  OutputTab->setObjectName("OutputTab");
  OutputTab->setWindowTitle("Output");
  OutputTab->setToolTip("This tab allow you to edit the settings of the output formats, resizing and transparency");
  OutputTab->installEventFilter(this);
  OptionsPageControl->setTabToolTip(OptionsPageControl->addTab(OutputTab, "Output"), OutputTab->toolTip());

  HelpButton = Create<QPushButton>(this, "HelpButton", {8, 370, 75, 25});
  HelpButton->setText("Help");
  HelpButton->setToolTip("Press this button or press the F1 key to open the program help");
  CancelButton = Create<QPushButton>(this, "CancelButton", {197, 370, 75, 25});
  CancelButton->setText("Cancel");
  CancelButton->setToolTip("Press this button or the Escape key to close this dialog cancelling the changes");
  SaveButton = Create<QPushButton>(this, "SaveButton", {278, 370, 75, 25});
  SaveButton->setText("Save");
  SaveButton->setToolTip("Press this button or the ENTER key to close this dialog saving the changes");
  // Escape closes the dialog as Cancel does; Enter does too unless the focus
  // is on another button.
  CancelButton->setDefault(true);

  // Runs before the pages get their geometry, so they are then sized from the tab widget's
  // possibly widened size.
  WidenForFormatNames(pageControl->PageSize().width());
  OptionsPageControl->setCurrentIndex(0);
  OptionsPageControl->setFocus();
  // Lay the pages out now, not when first shown: controls are placed (and
  // mirrored for right-to-left languages) against their page's width.
  for (QWidget* page : {BehaviourTab, FormatsTab, InterfaceTab, static_cast<QWidget*>(OutputTab)}) page->setGeometry(QRect({0, 0}, pageControl->PageSize()));
  // Filters the dialog and each child existing now, so F1 is seen before the focused control
  // handles it; widgets created later are not filtered.
  installEventFilter(this);
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
  // Dragging the background, the tabs or the labels moves the dialog.
  auto* mover = new TWindowMover(this);
  for (QWidget* w : {static_cast<QWidget*>(this), BehaviourTab, FormatsTab, InterfaceTab,
                     static_cast<QWidget*>(OutputDirLabel), static_cast<QWidget*>(OutputFormatsLabel),
                     static_cast<QWidget*>(LanguageLabel), static_cast<QWidget*>(AppThemeLabel),
                     OutputTab->ScrollArea->widget(), static_cast<QWidget*>(OutputTab->FormatLabel)})
    mover->AddSurface(w);
  // Labels are sized only now that their pages have a width, because each label's room is measured
  // to its page's edge.
  AutoSizeControls();

  connect(HelpButton, &QPushButton::clicked, this, &TOptionsForm::HelpButtonClick);
  // Cancel copies nothing from the controls, but a theme picked meanwhile has already been written
  // into FOptions.
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(SaveButton, &QPushButton::clicked, this, &TOptionsForm::SaveButtonClick);
  connect(SelectOutputDirButton, &QPushButton::clicked, this, &TOptionsForm::SelectOutputDirButtonClick);
  connect(SelectAllItem, &QAction::triggered, this, &TOptionsForm::SelectAllItemClick);
  connect(SelectNoneItem, &QAction::triggered, this, &TOptionsForm::SelectNoneItemClick);
  // The click position arrives in the list's viewport coordinates, hence the mapping from the
  // viewport.
  connect(FormatsCheckListBox, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { OutputMenu->popup(FormatsCheckListBox->viewport()->mapToGlobal(At)); });
  // A box set by the program runs its rule just as a click does.
  connect(ShowHintsCheckBox, &QCheckBox::toggled, this, &TOptionsForm::ShowHintsCheckBoxClick);
  // Also fires when FormCreate sets the box, so the launch box's enabled state follows the loaded
  // value.
  connect(CreateLogCheckBox, &QCheckBox::toggled, this, &TOptionsForm::CreateLogCheckBoxClick);
  connect(OpenOutdirCheckBox, &QCheckBox::toggled, this, &TOptionsForm::CreateLogCheckBoxClick);
  // Checking the launch box checks the log box, whose handler then enables the launch box.
  // Unchecking the log box unchecks the launch box, and that does not loop back, since
  // LaunchLogCheckBoxClick acts only when checked.
  connect(LaunchLogCheckBox, &QCheckBox::toggled, this, &TOptionsForm::LaunchLogCheckBoxClick);
}

void TOptionsForm::WidenForFormatNames(int PageWidth) {
  // The format names are not translated, but the font, the style and the
  // screen's scale decide their width: every entry shows whole beside the
  // list's scroll bar. The full-width controls of the pages widen with the
  // list, and the dialog widens when the pages have no room left. This runs
  // on the designed left-to-right layout, before the translator mirrors it.
  std::vector<std::string> names;
  // These items serve only to measure the widest name; the list is cleared again and FormCreate
  // adds the real, sorted items.
  TImagingUtils::GetOutputFormatsNames(names);
  for (const std::string& name : names) {
    auto* item = new QListWidgetItem(QString::fromStdString(name), FormatsCheckListBox);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  // A few pixels for another style chosen while the dialog is open.
  const int slack = 6;
  const int scrollBar =
      FormatsCheckListBox->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, FormatsCheckListBox);
  // Example: a widest entry of 280, frame 1, scroll bar 17 and slack 6 gives 280 + 2 + 17 + 6 =
  // 305, the designed width, so grow is 0 and nothing moves.
  const int need = FormatsCheckListBox->sizeHintForColumn(0) + 2 * FormatsCheckListBox->frameWidth() + scrollBar + slack;
  FormatsCheckListBox->clear();
  // Zero or less means the list already fits; controls are never made narrower.
  const int grow = need - FormatsCheckListBox->width();
  if (grow <= 0) return;
  for (QWidget* w : {static_cast<QWidget*>(FormatsCheckListBox), static_cast<QWidget*>(CultureBox),
                     static_cast<QWidget*>(AppThemesListBox), static_cast<QWidget*>(OutputDirEdit)})
    w->resize(w->width() + grow, w->height());
  SelectOutputDirButton->move(SelectOutputDirButton->x() + grow, SelectOutputDirButton->y());
  // At least the designed right margin of 8 pixels inside the page.
  const int widen = std::max(0, FormatsCheckListBox->geometry().right() + 1 + 8 - PageWidth);
  if (widen == 0) return;
  // The dialog has a fixed size, so it must be widened through setFixedSize; a plain resize would
  // stay within the old constraints.
  setFixedSize(width() + widen, height());
  OptionsPageControl->resize(OptionsPageControl->width() + widen, OptionsPageControl->height());
  // Cancel and Save keep to the right edge; Help stays on the left.
  for (QPushButton* b : {CancelButton, SaveButton}) b->move(b->x() + widen, b->y());
}

void TOptionsForm::FormCreate() {
  TProgramHint::SetShowHints(*this, FOptions.ShowHints());
  OutputDirEdit->setText(QString::fromStdString(FOptions.OutputDir()));
  ShowHintsCheckBox->setChecked(FOptions.ShowHints());
  CreateLogCheckBox->setChecked(FOptions.CreateLog());
  LaunchLogCheckBox->setChecked(FOptions.LaunchLog());
  OpenOutdirCheckBox->setChecked(FOptions.OpenOutDir());
  CloseAtEndCheckBox->setChecked(FOptions.CloseAtEnd());
  ConvertFoldersCheckBox->setChecked(FOptions.ConvertFolders());
  SkipExistingCheckBox->setChecked(FOptions.SkipExisting());
  // Setting an already unchecked box emits no toggle, so this sets the disabled state directly.
  // Stored values of log off and launch on instead load as both checked, because checking the
  // launch box checks the log box.
  if (!CreateLogCheckBox->isChecked() && !LaunchLogCheckBox->isChecked()) LaunchLogCheckBox->setEnabled(false);

  // The formats sorted by their display texts; each item keeps the
  // extension of its format.
  std::vector<std::string> names, extensions;
  TImagingUtils::GetOutputFormatsNames(names);
  TImagingUtils::GetOutputFormatsExtensions(extensions);
  // Sorting indices rather than names keeps each name paired with its extension; the stable sort
  // keeps equal names in their given order.
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return QString::fromStdString(names[a]).compare(QString::fromStdString(names[b]), Qt::CaseInsensitive) < 0;
  });
  FormatsCheckListBox->clear();
  for (size_t i : order) {
    auto* item = new QListWidgetItem(QString::fromStdString(names[i]), FormatsCheckListBox);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    // A name without a matching extension gets an empty one.
    item->setData(ExtensionRole, QString::fromStdString(i < extensions.size() ? extensions[i] : std::string()));
    bool selected = false;
    // Any format that no entry matches loads unchecked; with duplicate entries the last match
    // decides.
    for (const TFormatEntry& entry : FOptions.ImgFormats())
      if (entry.Ext == extensions[i]) selected = entry.Selected();
    item->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
  }

  // Blocks signals while the list is filled and the active style is selected, so loading does not
  // run AppThemesListBoxClick and apply a style.
  const QSignalBlocker blockThemes(AppThemesListBox);
  AppThemesListBox->clear();
  AppThemesListBox->addItems(TStyleManager::StyleNames());
  const QString active = TStyleManager::ActiveStyleName();
  for (int i = 0; i < AppThemesListBox->count(); ++i)
    if (AppThemesListBox->item(i)->text() == active) AppThemesListBox->setCurrentRow(i);
  // UniqueConnection keeps a second call of FormCreate from connecting the handler twice.
  connect(AppThemesListBox, &QListWidget::itemSelectionChanged, this, &TOptionsForm::AppThemesListBoxClick,
          Qt::UniqueConnection);

  // The output page reads its own settings from the same options.
  OutputTab->Load(FOptions);
}

// The dialog's literals plus those of the output page, so one translation domain covers both.
std::vector<const char*> TOptionsForm::Literals() {
  std::vector<const char*> texts{TextHelpNotFound, TextNoFormat, TextSelectOutputDir};
  for (const char* text : TOutputSettingsPage::Literals()) texts.push_back(text);
  return texts;
}

QString TOptionsForm::ItemExtension(const QListWidgetItem* Item) { return Item->data(ExtensionRole).toString(); }

QString TOptionsForm::GetText(const QString& Text) const { return Translator->GetText(Text); }

// Uses the localization module's message dialog when a module exists; otherwise one is created on
// first use, parented to this dialog, and reused afterwards.
I18n::TMessageDialog* TOptionsForm::MsgDialog() {
  if (I18n::TLocalizationModule* module = I18n::TLocalizationModule::Instance()) return module->MsgDialog();
  if (!FOwnMsgDialog) FOwnMsgDialog = new I18n::TMessageDialog(this);
  return FOwnMsgDialog;
}

void TOptionsForm::Inform(const QString& Text) { MsgDialog()->Inform(Text); }
void TOptionsForm::ShowWarning(const QString& Text) { MsgDialog()->ShowWarning(Text); }
void TOptionsForm::ShowError(const QString& Text) { MsgDialog()->ShowError(Text); }

// F1 is the only key handled.
void TOptionsForm::FormKeyUp(int Key) {
  if (Key == Qt::Key_F1) HelpButtonClick();
}

void TOptionsForm::HelpButtonClick() {
  if (!TProgramHelp::OpenProgramHelp())
    ShowWarning(GetText(TextHelpNotFound));
}

// At least one format must be checked; otherwise the user is sent to the Formats tab and nothing
// is stored.
void TOptionsForm::SaveButtonClick() {
  bool anyChecked = false;
  for (int i = 0; i < FormatsCheckListBox->count(); ++i)
    anyChecked = anyChecked || FormatsCheckListBox->item(i)->checkState() == Qt::Checked;
  if (!anyChecked) {
    Inform(GetText(TextNoFormat));
    OptionsPageControl->setCurrentWidget(FormatsTab);
    FormatsCheckListBox->setFocus();
    return;
  }

  // Saving may fail (a full disk); the dialog then stays open with the
  // edited values, and the options in memory are left as they were.
  TOptions edited = FOptions;
  edited.SetCreateLog(CreateLogCheckBox->isChecked());
  edited.SetLaunchLog(LaunchLogCheckBox->isChecked());
  edited.SetShowHints(ShowHintsCheckBox->isChecked());
  edited.SetCloseAtEnd(CloseAtEndCheckBox->isChecked());
  edited.SetOpenOutDir(OpenOutdirCheckBox->isChecked());
  edited.SetConvertFolders(ConvertFoldersCheckBox->isChecked());
  edited.SetSkipExisting(SkipExistingCheckBox->isChecked());
  // Without a current culture the stored language stays.
  if (I18n::TLocalizer* localizer = I18n::TLocalizer::FirstInstance(); localizer && localizer->Culture())
    edited.SetLanguage(localizer->Culture()->Locale);
  const QString dir = OutputDirEdit->text();
  // The output folder changes only when the text names an existing folder; blank text or a folder
  // that does not exist keeps the stored one without a message.
  if (!IsBlank(dir) && QFileInfo(dir).isDir()) edited.SetOutputDir(dir.toStdString());
  for (int i = 0; i < FormatsCheckListBox->count(); ++i) {
    const QListWidgetItem* item = FormatsCheckListBox->item(i);
    const std::string ext = ItemExtension(item).toStdString();
    // Items are matched to entries by their stored extension, not by list position, since the list
    // is sorted by name.
    for (TFormatEntry& entry : edited.ImgFormats())
      if (entry.Ext == ext) entry.Flag = item->checkState() == Qt::Checked ? 1 : 0;
  }
  // The output page writes into the same copy, so it is stored together with the rest.
  OutputTab->Store(edited);
  // Only ERegistryException is caught here; its message is shown and the dialog stays open.
  try {
    if (FRegistry)
      edited.Save(*FRegistry);
    else
      edited.SaveToUserSettings();
  } catch (const ERegistryException& e) {
    ShowError(QString::fromUtf8(e.what()));
    return;
  }
  // Reached only after storing succeeded.
  FOptions = edited;
  accept();
}

void TOptionsForm::SelectAllItemClick() {
  for (int i = 0; i < FormatsCheckListBox->count(); ++i) FormatsCheckListBox->item(i)->setCheckState(Qt::Checked);
}

void TOptionsForm::SelectNoneItemClick() {
  for (int i = 0; i < FormatsCheckListBox->count(); ++i) FormatsCheckListBox->item(i)->setCheckState(Qt::Unchecked);
}

void TOptionsForm::SelectOutputDirButtonClick() {
  // The browser starts in the folder the dialog shows (the nearest folder
  // of it that exists while the user is typing one), else in the stored
  // output folder.
  QString start = OutputDirEdit->text().trimmed();
  if (IsBlank(start)) start = QString::fromStdString(FOptions.OutputDir());
  QFileInfo folder(start);
  // Climbs to the parent until an existing folder is found. Example: for "/data/out/new" with only
  // /data existing, the walk goes to /data/out, then /data. At the root a folder is its own
  // parent, which ends the loop.
  while (!start.isEmpty() && !folder.isDir()) {
    const QString parent = folder.absolutePath();
    if (parent == folder.absoluteFilePath()) break;
    start = parent;
    folder = QFileInfo(start);
  }
  // The home folder when no folder on the path exists.
  const QString startDir = folder.isDir() ? folder.absoluteFilePath() : QDir::homePath();
  QString dir = QFileDialog::getExistingDirectory(this, GetText(TextSelectOutputDir), startDir,
                                                  QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  // An empty result means the user cancelled; the edit keeps its text.
  if (dir.isEmpty()) return;
  // Example: "/data/out" is shown as "/data/out/".
  if (!dir.endsWith('/')) dir += '/';
  OutputDirEdit->setText(dir);
}

void TOptionsForm::ShowHintsCheckBoxClick() { TProgramHint::SetShowHints(*this, ShowHintsCheckBox->isChecked()); }

// Applies the style at once and writes it straight into FOptions, not through Save, so it survives
// Cancel; the option is set only after SetStyle succeeds.
void TOptionsForm::AppThemesListBoxClick() {
  const QListWidgetItem* item = AppThemesListBox->currentItem();
  // Selection changes also fire when an item is deselected or there is no current item; those are
  // ignored.
  if (!item || !item->isSelected()) return;
  try {
    TStyleManager::SetStyle(item->text());
    FOptions.SetAppStyle(item->text().toStdString());
  } catch (const EStyleNotFound& e) {
    ShowError(QString::fromUtf8(e.what()));
  }
}

// Without a log there is nothing to launch, so the launch box is disabled and cleared.
void TOptionsForm::CreateLogCheckBoxClick() {
  if (CreateLogCheckBox->isChecked()) {
    LaunchLogCheckBox->setEnabled(true);
  } else {
    LaunchLogCheckBox->setEnabled(false);
    LaunchLogCheckBox->setChecked(false);
  }
}

void TOptionsForm::LaunchLogCheckBoxClick() {
  if (LaunchLogCheckBox->isChecked()) CreateLogCheckBox->setChecked(true);
}

// Labelled controls take their accessible name from their label's text; the others get explicit
// names: the tab widget the dialog title, the menu the format label's text.
void TOptionsForm::DescribeControls() {
  // The folder button's caption ("...") says nothing: it is named after
  // what it does.
  QList<QPair<QWidget*, QLabel*>> labels{{OutputDirEdit, OutputDirLabel},
                                         {FormatsCheckListBox, OutputFormatsLabel},
                                         {CultureBox, LanguageLabel},
                                         {AppThemesListBox, AppThemeLabel}};
  labels += OutputTab->LabelledControls();
  QList<QPair<QWidget*, QString>> names{{SelectOutputDirButton, GetText(TextSelectOutputDir)},
                                        {OptionsPageControl, windowTitle()},
                                        {OutputMenu, OutputFormatsLabel->text()}};
  names += OutputTab->NamedControls();
  TAccessibleTexts::Describe(this, labels, names);
}

// Each width is the text's size hint, capped at the room left to the page edge minus an 8-pixel
// margin. Example: a page 340 wide and a label at x 16 leave 340 - 16 - 8 = 316, so a hint of 400
// is cut to 316. Heights only grow.
void TOptionsForm::AutoSizeControls() {
  // setGeometry raises resize and layout events on the pages, which the filter turns into another
  // call; the flag stops that recursion.
  if (FSizing) return;
  FSizing = true;
  for (QWidget* w : FAutoSized) {
    QWidget* parent = w->parentWidget();
    QRect r = w->geometry();
    int width = w->sizeHint().width();
    const bool rtl = w->isRightToLeft();
    // Keep a margin to the far edge of the tab.
    int room = rtl ? r.right() + 1 - 8 : parent->width() - r.left() - 8;
    // A page that has no width yet does not cap the hint.
    if (parent->width() > 0) width = std::min(width, std::max(room, 0));
    // A right-to-left control keeps its right edge and grows leftwards.
    if (rtl) r.setLeft(r.right() + 1 - width);
    else r.setWidth(width);
    r.setHeight(std::max(r.height(), w->sizeHint().height()));
    w->setGeometry(r);
  }
  FSizing = false;
}

bool TOptionsForm::eventFilter(QObject* Watched, QEvent* Event) {
  switch (Event->type()) {
    case QEvent::KeyRelease:
      // The dialog sees keys before its controls do.
      if (static_cast<QKeyEvent*>(Event)->key() == Qt::Key_F1 && !static_cast<QKeyEvent*>(Event)->isAutoRepeat()) {
        FormKeyUp(Qt::Key_F1);
        return true;
      }
      break;
    case QEvent::LayoutRequest:
    case QEvent::Show:
    case QEvent::Resize:
    case QEvent::LayoutDirectionChange:
      // Only these three pages hold the controls in FAutoSized.
      if (Watched == BehaviourTab || Watched == FormatsTab || Watched == InterfaceTab) AutoSizeControls();
      break;
    case QEvent::WindowTitleChange:
      // A tab's caption is its page's title.
      if (auto* page = qobject_cast<QWidget*>(Watched); page && OptionsPageControl) {
        int index = OptionsPageControl->indexOf(page);
        if (index >= 0) OptionsPageControl->setTabText(index, page->windowTitle());
      }
      break;
    case QEvent::ToolTipChange:
      if (auto* page = qobject_cast<QWidget*>(Watched); page && OptionsPageControl) {
        int index = OptionsPageControl->indexOf(page);
        if (index >= 0) OptionsPageControl->setTabToolTip(index, page->toolTip());
      }
      break;
    default:
      break;
  }
  // Every other event, and every event on other objects, goes on to the dialog's default
  // filtering.
  return QDialog::eventFilter(Watched, Event);
}

// F1 released with no filtered control in the way still opens the help.
void TOptionsForm::keyReleaseEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_F1 && !Event->isAutoRepeat())
    FormKeyUp(Qt::Key_F1);
  else
    QDialog::keyReleaseEvent(Event);
}

// After showing, controls are sized again against the real geometry.
void TOptionsForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  AutoSizeControls();
}

void TOptionsForm::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // A new font changes the text widths and a direction change swaps the edge each control keeps,
  // so both need new sizes.
  if (Event->type() == QEvent::FontChange || Event->type() == QEvent::LayoutDirectionChange) AutoSizeControls();
}

}  // namespace Vorelle
