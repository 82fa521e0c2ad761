/*
 * Builds the output-settings page from the table of output settings, making one control per
 * setting and keeping it, with its optional label, in FControls and FLabels at the setting's table
 * index. Settings of format groups go onto pages of a stacked widget that the format selector
 * switches. The resize, background and metadata settings get their own group boxes. The
 * constructor must build every control before Load pushes option values into them and Store reads
 * them back. Changes of combo boxes and check boxes run UpdateEnabled, which enables dependent
 * controls and picks the resize page; FitStackToPage makes only the shown format page take room.
 */
#include "OutputSettingsPage.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "OutputFormats.h"

namespace Vorelle {

namespace {

// The colour button keeps its current colour in a dynamic property of this name: SetColor writes
// it, and ChooseColor and Store read it back, so the button is the only holder of the chosen
// colour.
const char* const ColorProperty = "vorelleColor";

// "Jpeg.Quality" -> "JpegQuality".
QString BaseName(const TOutputSetting& Setting) { return QString::fromLatin1(Setting.Name).remove(QLatin1Char('.')); }

// Any group other than these three counts as a format group and gets its own page in the format
// stack, so a new group in the settings table becomes a format page unless it is listed here.
bool IsFormatGroup(const char* Group) {
  const QByteArray g(Group);
  return g != "resize" && g != "background" && g != "metadata";
}

// Callers pass only names present in the settings table; the result of FindOutputSetting is
// dereferenced as it is.
const TOutputSetting& Setting(const char* Name) { return *FindOutputSetting(Name); }

}  // namespace

// The DontUseNativeDialog option asks for Qt's own colour dialog rather than the platform's.
TOutputSettingsPage::TColorChooser TOutputSettingsPage::ColorChooser = [](const QColor& Initial, QWidget* Owner,
                                                                          const QString& Title) {
  return QColorDialog::getColor(Initial, Owner, Title, QColorDialog::DontUseNativeDialog);
};

// Collects the texts that reach GetText at run time so they can be translated: the two fixed
// texts, plus the caption of every choice of a number setting, which Retranslate shows as the spin
// box's special value text.
std::vector<const char*> TOutputSettingsPage::Literals() {
  std::vector<const char*> texts{TextChooseColor, TextIndexedFormats};
  // Named values of numbers are shown by their spin box.
  for (const TOutputSetting& s : OutputSettings())
    if (s.Kind == TSettingKind::skNumber)
      for (const TSettingChoice& c : s.Choices) texts.push_back(c.Caption);
  return texts;
}

TOutputSettingsPage::TOutputSettingsPage(QWidget* Parent, TGetText GetText)
    : QWidget(Parent), FGetText(std::move(GetText)) {
  const std::vector<TOutputSetting>& settings = OutputSettings();
  // Both vectors are sized to the table so that OutputSettingIndex indexes either; MakeControl
  // fills them, and a label entry stays null for a setting that has none.
  FControls.assign(settings.size(), nullptr);
  FLabels.assign(settings.size(), nullptr);

  // Everything scrolls when a style or a language needs more room than
  // the dialog has; the layout follows the direction of the language.
  ScrollArea = new QScrollArea(this);
  ScrollArea->setFrameShape(QFrame::NoFrame);
  ScrollArea->setWidgetResizable(true);
  ScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* pageLayout = new QVBoxLayout(this);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(ScrollArea);
  auto* content = new QWidget;
  // QScrollArea::setWidget turns autoFillBackground on, so it is switched off again after that
  // call below; this line alone would not hold.
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);

  // The format selector and the settings of the chosen format.
  auto* formatRow = new QHBoxLayout;
  FormatLabel = new QLabel("Output format", content);
  FormatLabel->setObjectName("FormatLabel");
  const char* formatHint = "Choose the output format whose settings you want to edit";
  FormatLabel->setToolTip(formatHint);
  FormatComboBox = new QComboBox(content);
  FormatComboBox->setObjectName("FormatComboBox");
  FormatComboBox->setToolTip(formatHint);
  // The selector sizes itself to about ten characters rather than to its longest item, so long
  // format texts never widen the page.
  FormatComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  FormatComboBox->setMinimumContentsLength(10);
  formatRow->addWidget(FormatLabel);
  formatRow->addWidget(FormatComboBox, 1);
  column->addLayout(formatRow);

  FormatSettingsStack = new QStackedWidget(content);
  FormatSettingsStack->setFrameShape(QFrame::StyledPanel);
  column->addWidget(FormatSettingsStack);
  // Each format page gets exactly this form as its layout; the loop below fetches it back through
  // layout() and a static_cast, which relies on that.
  auto formLayout = [](QWidget* Page) {
    auto* form = new QFormLayout(Page);
    form->setContentsMargins(6, 4, 6, 4);
    form->setVerticalSpacing(4);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return form;
  };
  // The first setting of each format group creates its page and appends the group to FGroups, so
  // FGroups[i] always names stack page i. For example, if the table holds jpg, png, jpg settings
  // in that order, the third one finds page 0 through indexOf and joins it.
  for (const TOutputSetting& s : settings) {
    if (!IsFormatGroup(s.Group)) continue;
    const QString group = QString::fromLatin1(s.Group);
    int page = FGroups.indexOf(group);
    if (page < 0) {
      auto* pageWidget = new QWidget;
      formLayout(pageWidget);
      FormatSettingsStack->addWidget(pageWidget);
      FGroups << group;
      page = FGroups.size() - 1;
    }
    QWidget* pageWidget = FormatSettingsStack->widget(page);
    auto* form = static_cast<QFormLayout*>(pageWidget->layout());
    QWidget* control = MakeControl(s, pageWidget);
    // A check box spans the whole row because it shows its own caption; every other kind gets the
    // label MakeControl stored at the setting's index.
    if (s.Kind == TSettingKind::skBoolean) {
      form->addRow(control);
    } else {
      form->addRow(FLabels[OutputSettingIndex(s)], control);
    }
  }

  // Resize: the mode and never enlarge, the size to fit within or the
  // percentage (whichever the mode uses), the filter.
  ResizeGroupBox = new QGroupBox("Resize", content);
  ResizeGroupBox->setObjectName("ResizeGroupBox");
  ResizeGroupBox->setToolTip(Setting("Resize.Mode").Hint);
  auto* resize = new QGridLayout(ResizeGroupBox);
  resize->setContentsMargins(6, 4, 6, 6);
  resize->setVerticalSpacing(4);
  // The mode is named by its group.
  resize->addWidget(MakeControl(Setting("Resize.Mode"), ResizeGroupBox, false), 0, 0, 1, 2);
  resize->addWidget(MakeControl(Setting("Resize.NoEnlarge"), ResizeGroupBox), 0, 2);
  ResizeSizeStack = new QStackedWidget(ResizeGroupBox);
  // Each call adds one page to ResizeSizeStack: page 0 holds width and height, page 1 the
  // percentage. UpdateEnabled shows page 1 for mode 2 and page 0 otherwise, so this order must
  // match. A single-setting row adds a stretch that takes half of the spare width, so the lone
  // spin box does not fill the line.
  auto row = [&](std::initializer_list<const char*> Names) {
    auto* page = new QWidget;
    auto* line = new QHBoxLayout(page);
    line->setContentsMargins(0, 0, 0, 0);
    for (const char* name : Names) {
      const TOutputSetting& s = Setting(name);
      QWidget* control = MakeControl(s, page);
      line->addWidget(Label(s));
      line->addWidget(control, 1);
    }
    if (Names.size() == 1) line->addStretch(1);
    ResizeSizeStack->addWidget(page);
  };
  row({"Resize.Width", "Resize.Height"});
  row({"Resize.Percent"});
  resize->addWidget(ResizeSizeStack, 1, 0, 1, 3);
  const TOutputSetting& filter = Setting("Resize.Filter");
  QWidget* filterBox = MakeControl(filter, ResizeGroupBox);
  resize->addWidget(Label(filter), 2, 0);
  resize->addWidget(filterBox, 2, 1, 1, 2);
  // Only column 1 grows, so the filter box and the spanning widgets absorb extra width while the
  // labels keep their size.
  resize->setColumnStretch(1, 1);
  column->addWidget(ResizeGroupBox);

  // Transparent pixels: keep the format's rule or flatten onto a colour.
  const TOutputSetting& flatten = Setting("Background.Flatten");
  BackgroundGroupBox = new QGroupBox(flatten.Caption, content);
  BackgroundGroupBox->setObjectName("BackgroundGroupBox");
  BackgroundGroupBox->setToolTip(flatten.Hint);
  auto* background = new QHBoxLayout(BackgroundGroupBox);
  background->setContentsMargins(6, 4, 6, 6);
  // Neither control gets a label: the group box shows the flatten setting's caption and names the
  // flatten box in NamedControls, while the colour button carries its own caption.
  background->addWidget(MakeControl(flatten, BackgroundGroupBox, false), 1);
  background->addWidget(MakeControl(Setting("Background.Color"), BackgroundGroupBox, false));
  column->addWidget(BackgroundGroupBox);

  // Metadata and colour: turning upright, keeping EXIF and XMP, sRGB.
  MetadataGroupBox = new QGroupBox("Metadata and colour", content);
  MetadataGroupBox->setObjectName("MetadataGroupBox");
  MetadataGroupBox->setToolTip("Choose what becomes of the camera's orientation, the metadata and the colour profile");
  auto* metadata = new QVBoxLayout(MetadataGroupBox);
  metadata->setContentsMargins(6, 4, 6, 6);
  metadata->setSpacing(4);
  // The long captions wrap: each box is named by a label beside it that
  // breaks its lines and, clicked, toggles the box as its own text would.
  for (const char* name : {"Metadata.AutoOrient", "Metadata.Keep", "Metadata.ToSRGB"}) {
    const TOutputSetting& s = Setting(name);
    // The static_cast holds because all three are boolean settings, for which MakeControl builds a
    // QCheckBox. MakeControl makes no label for booleans, so the label stored in FLabels here is
    // what puts these boxes into LabelledControls.
    auto* box = static_cast<QCheckBox*>(MakeControl(s, MetadataGroupBox));
    box->setText(QString());
    auto* label = new QLabel(s.Caption, MetadataGroupBox);
    label->setObjectName(BaseName(s) + "Label");
    label->setToolTip(s.Hint);
    label->setWordWrap(true);
    label->setBuddy(box);
    label->installEventFilter(this);
    FLabels[OutputSettingIndex(s)] = label;
    auto* line = new QHBoxLayout;
    line->addWidget(box, 0, Qt::AlignTop);
    line->addWidget(label, 1);
    metadata->addLayout(line);
  }
  column->addWidget(MetadataGroupBox);
  column->addStretch(1);
  ScrollArea->setWidget(content);
  // Repeated after setWidget, which has just turned the content's background filling back on; with
  // the viewport also left unfilled, the page's own background shows through.
  content->setAutoFillBackground(false);
  ScrollArea->viewport()->setAutoFillBackground(false);

  // The item data holds the group string, which FGroups maps to a stack page. An index of -1, as
  // when the combo is cleared, or an unknown group leaves the current page in place, but the sizes
  // are still refitted.
  connect(FormatComboBox, &QComboBox::currentIndexChanged, this, [this](int Index) {
    const int page = Index >= 0 ? FGroups.indexOf(FormatComboBox->itemData(Index).toString()) : -1;
    if (page >= 0) FormatSettingsStack->setCurrentIndex(page);
    FitStackToPage();
  });
  // Run once before any Load, so the empty stack and the initial control states are already
  // consistent.
  FitStackToPage();
  UpdateEnabled();
}

// Builds the control that fits the setting's kind, names it after the setting (for example
// "Jpeg.Quality" gives JpegQualitySpinBox) and records it at the setting's index. Combo boxes and
// check boxes also re-run UpdateEnabled on every change, so any dependency between settings is
// re-evaluated; spin boxes and colour buttons trigger nothing.
QWidget* TOutputSettingsPage::MakeControl(const TOutputSetting& S, QWidget* Parent, bool WithLabel) {
  const size_t index = OutputSettingIndex(S);
  const QString base = BaseName(S);
  QWidget* control = nullptr;
  switch (S.Kind) {
    case TSettingKind::skNumber: {
      auto* spin = new QSpinBox(Parent);
      spin->setObjectName(base + "SpinBox");
      spin->setRange(S.Min, S.Max);
      // Both the percentage setting and any other setting whose name starts with that text show a
      // percent suffix.
      if (QByteArray(S.Name).startsWith("Resize.Percent")) spin->setSuffix(" %");
      spin->setAlignment(Qt::AlignRight);
      control = spin;
      break;
    }
    case TSettingKind::skBoolean: {
      auto* box = new QCheckBox(S.Caption, Parent);
      box->setObjectName(base + "CheckBox");
      control = box;
      break;
    }
    case TSettingKind::skChoice: {
      auto* box = new QComboBox(Parent);
      box->setObjectName(base + "ComboBox");
      for (const TSettingChoice& c : S.Choices) box->addItem(c.Caption, c.Value);
      // Long choices are cut in the closed box, never widen the page.
      box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      box->setMinimumContentsLength(6);
      control = box;
      break;
    }
    case TSettingKind::skColor: {
      auto* button = new QPushButton(S.Caption, Parent);
      button->setObjectName(base + "Button");
      // The button starts with the table's default value read as an RGB colour; Load later
      // replaces it with the stored value.
      SetColor(button, QColor::fromRgb(QRgb(S.Default)));
      connect(button, &QPushButton::clicked, this, &TOutputSettingsPage::ChooseColor);
      control = button;
      break;
    }
  }
  control->setToolTip(S.Hint);
  // Check boxes and colour buttons show the caption themselves, so only other kinds get a separate
  // label, and only when the caller asks for one.
  if (WithLabel && S.Kind != TSettingKind::skBoolean && S.Kind != TSettingKind::skColor) {
    auto* label = new QLabel(S.Caption, Parent);
    label->setObjectName(base + "Label");
    label->setToolTip(S.Hint);
    FLabels[index] = label;
  }
  if (auto* box = qobject_cast<QComboBox*>(control))
    connect(box, &QComboBox::currentIndexChanged, this, &TOutputSettingsPage::UpdateEnabled);
  if (auto* box = qobject_cast<QCheckBox*>(control)) connect(box, &QCheckBox::toggled, this, &TOutputSettingsPage::UpdateEnabled);
  FControls[index] = control;
  return control;
}

// Acts only on a mouse release over a label whose buddy is an enabled check box. click() toggles
// the box and emits its signals, so UpdateEnabled runs as it would for a click on the box; the
// event is then consumed. Over a disabled box the release passes on unchanged.
bool TOutputSettingsPage::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::MouseButtonRelease)
    if (auto* label = qobject_cast<QLabel*>(Watched))
      if (auto* box = qobject_cast<QCheckBox*>(label->buddy()); box && box->isEnabled()) {
        box->click();
        return true;
      }
  return QWidget::eventFilter(Watched, Event);
}

// Both look up by table index; Label answers null for settings built without a label.
QWidget* TOutputSettingsPage::Control(const TOutputSetting& S) const { return FControls[OutputSettingIndex(S)]; }
QLabel* TOutputSettingsPage::Label(const TOutputSetting& S) const { return FLabels[OutputSettingIndex(S)]; }

// The swatch is 14 by 14 logical pixels scaled by the device pixel ratio, so at a ratio of 2 the
// pixmap is 28 by 28 and stays sharp. The border is drawn at 0.5 offsets so that the one-pixel pen
// in the button's text colour falls on whole pixels along the swatch edge.
void TOutputSettingsPage::SetColor(QPushButton* Button, const QColor& Color) {
  Button->setProperty(ColorProperty, Color);
  QPixmap swatch(QSize(14, 14) * Button->devicePixelRatioF());
  swatch.setDevicePixelRatio(Button->devicePixelRatioF());
  swatch.fill(Color);
  QPainter painter(&swatch);
  painter.setPen(Button->palette().color(QPalette::ButtonText));
  painter.drawRect(QRectF(0.5, 0.5, 13, 13));
  painter.end();
  Button->setIcon(QIcon(swatch));
}

void TOutputSettingsPage::ChooseColor() {
  auto* button = static_cast<QPushButton*>(Control(Setting("Background.Color")));
  // The title is translated each time the dialog opens; a cancelled dialog yields an invalid
  // colour, which leaves the button unchanged.
  const QColor chosen = ColorChooser(button->property(ColorProperty).value<QColor>(), window(), FGetText(TextChooseColor));
  if (chosen.isValid()) SetColor(button, chosen);
}

// Mode 1 enables width and height, mode 2 the percentage, and mode 0 disables these together with
// never-enlarge and the filter. Mode 2, for example, shows stack page 1, enables the percentage
// and disables width and height. choice answers 0 for a setting whose control is not a combo box.
void TOutputSettingsPage::UpdateEnabled() {
  auto choice = [this](const char* Name) {
    auto* box = qobject_cast<QComboBox*>(Control(Setting(Name)));
    return box ? box->currentData().toInt() : 0;
  };
  auto enable = [this](const char* Name, bool On) {
    const TOutputSetting& s = Setting(Name);
    Control(s)->setEnabled(On);
    if (QLabel* label = Label(s)) label->setEnabled(On);
  };
  const int mode = choice("Resize.Mode");
  ResizeSizeStack->setCurrentIndex(mode == 2 ? 1 : 0);
  enable("Resize.Width", mode == 1);
  enable("Resize.Height", mode == 1);
  enable("Resize.Percent", mode == 2);
  enable("Resize.NoEnlarge", mode != 0);
  enable("Resize.Filter", mode != 0);
  // The colour can be edited only while the flatten choice has value 1.
  enable("Background.Color", choice("Background.Flatten") == 1);
  // checked assumes a boolean setting, whose control is always a QCheckBox.
  auto checked = [this](const char* Name) { return static_cast<QCheckBox*>(Control(Setting(Name)))->isChecked(); };
  enable("Jp2.Quality", !checked("Jp2.Lossless"));
  enable("Mng.Quality", checked("Mng.LossyFrames"));
  enable("Mng.LossyAlpha", checked("Mng.LossyFrames"));
}

// A QStackedWidget normally asks for the room of its largest page; pages set to Ignored are left
// out of its size hint. This must run after every page change, which the selector's handler and
// Load do, and updateGeometry makes the enclosing layouts take the new hint.
void TOutputSettingsPage::FitStackToPage() {
  // Only the page shown takes room: a format with two settings leaves
  // the space below to the other groups.
  for (int i = 0; i < FormatSettingsStack->count(); ++i) {
    QWidget* page = FormatSettingsStack->widget(i);
    const bool current = i == FormatSettingsStack->currentIndex();
    page->setSizePolicy(current ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                        current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
  }
  FormatSettingsStack->updateGeometry();
}

// Matches the group string stored as item data. A changed index emits currentIndexChanged, which
// switches the stack page; an unknown group answers false and leaves the selection as it was.
bool TOutputSettingsPage::SelectGroup(const QString& Group) {
  const int index = FormatComboBox->findData(Group);
  if (index < 0) return false;
  FormatComboBox->setCurrentIndex(index);
  return true;
}

// Empty while the selector has no items, as before the first Load.
QString TOutputSettingsPage::SelectedGroup() const { return FormatComboBox->currentData().toString(); }

// Replaces the text of the "indexed" item with its translation, and for every spin box whose
// setting has a choice valued at its minimum, shows that choice's translated caption in place of
// the minimum number.
void TOutputSettingsPage::Retranslate() {
  for (int i = 0; i < FormatComboBox->count(); ++i)
    if (FormatComboBox->itemData(i).toString() == QLatin1String("indexed"))
      FormatComboBox->setItemText(i, FGetText(TextIndexedFormats));
  for (const TOutputSetting& s : OutputSettings())
    if (auto* spin = qobject_cast<QSpinBox*>(Control(s)))
      for (const TSettingChoice& c : s.Choices)
        if (c.Value == s.Min) spin->setSpecialValueText(FGetText(c.Caption));
}

// The selection is read before the selector is cleared so that a repeated Load keeps the format
// the user was viewing. Signals are blocked while items are rebuilt, so the page handler does not
// run for passing indexes; the first item then becomes current silently. That is why the stack
// page is set explicitly below, with max guarding the -1 from an empty selector.
void TOutputSettingsPage::Load(const TOptions& Options) {
  // The formats in the order of the settings table, named as in the list
  // of output formats.
  std::vector<std::string> names, extensions;
  TImagingUtils::GetOutputFormatsNames(names);
  TImagingUtils::GetOutputFormatsExtensions(extensions);
  const QString selected = SelectedGroup();
  {
    const QSignalBlocker block(FormatComboBox);
    FormatComboBox->clear();
    for (const QString& group : FGroups) {
      // The extension, which users know the formats by; the closed box
      // would cut the long names (at their start in right-to-left
      // languages), so the full name is the item's hint.
      const QString name = group.toUpper();
      QString full;
      // An item shows the group in capitals ("jpg" gives "JPG"); the full name whose extension
      // equals the group becomes its tooltip, and the last match wins. A group with no matching
      // extension gets no tooltip.
      for (size_t i = 0; i < extensions.size() && i < names.size(); ++i)
        if (QString::fromStdString(extensions[i]) == group) full = QString::fromStdString(names[i]);
      FormatComboBox->addItem(name, group);
      if (!full.isEmpty()) FormatComboBox->setItemData(FormatComboBox->count() - 1, full, Qt::ToolTipRole);
    }
  }
  Retranslate();
  if (selected.isEmpty() || !SelectGroup(selected)) FormatComboBox->setCurrentIndex(0);
  FormatSettingsStack->setCurrentIndex(std::max(0, int(FGroups.indexOf(SelectedGroup()))));
  FitStackToPage();

  // A combo box selects the item whose data equals the value, or its first item when none does.
  // Signals stay live here, so UpdateEnabled may run partway through; the final call leaves the
  // enabled states matching all loaded values.
  for (const TOutputSetting& s : OutputSettings()) {
    const int32_t value = Options.OutputValue(s);
    QWidget* control = Control(s);
    if (auto* spin = qobject_cast<QSpinBox*>(control)) {
      spin->setValue(value);
    } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
      box->setChecked(value != 0);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
      combo->setCurrentIndex(std::max(0, combo->findData(value)));
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
      // Only the low 24 bits are kept as the RGB colour; any higher byte of the stored value is
      // dropped.
      SetColor(button, QColor::fromRgb(QRgb(uint32_t(value) & 0xFFFFFFu)));
    }
  }
  UpdateEnabled();
}

// Each value starts as the stored one, so a control of any other type writes back what was already
// there; every setting in the table is written.
void TOutputSettingsPage::Store(TOptions& Options) const {
  for (const TOutputSetting& s : OutputSettings()) {
    QWidget* control = Control(s);
    int32_t value = Options.OutputValue(s);
    if (auto* spin = qobject_cast<QSpinBox*>(control))
      value = spin->value();
    else if (auto* box = qobject_cast<QCheckBox*>(control))
      value = box->isChecked() ? 1 : 0;
    else if (auto* combo = qobject_cast<QComboBox*>(control))
      value = combo->currentData().toInt();
    else if (auto* button = qobject_cast<QPushButton*>(control))
      value = int32_t(button->property(ColorProperty).value<QColor>().rgb() & 0xFFFFFFu);
    Options.SetOutputValue(s, value);
  }
}

// The format selector comes first, then every setting that has a label, in table order.
QList<QPair<QWidget*, QLabel*>> TOutputSettingsPage::LabelledControls() const {
  QList<QPair<QWidget*, QLabel*>> pairs{{FormatComboBox, FormatLabel}};
  for (size_t i = 0; i < FControls.size(); ++i)
    if (FLabels[i]) pairs.append({FControls[i], FLabels[i]});
  return pairs;
}

// Controls without a label of their own are named by the title of their group box, and each group
// box is named by its own title.
QList<QPair<QWidget*, QString>> TOutputSettingsPage::NamedControls() const {
  return {{Control(Setting("Resize.Mode")), ResizeGroupBox->title()},
          {Control(Setting("Background.Flatten")), BackgroundGroupBox->title()},
          {ResizeGroupBox, ResizeGroupBox->title()},
          {BackgroundGroupBox, BackgroundGroupBox->title()},
          {MetadataGroupBox, MetadataGroupBox->title()}};
}

}  // namespace Vorelle
