// The page of the options dialog that edits the output settings: a format
// selector with the settings of the chosen format, the resize settings and
// the background for transparent pixels, and what becomes of metadata and
// colour profiles. Its controls are made from the
// table of output settings (OutputSettings()), one per setting, named after
// the setting ("Jpeg.Quality" -> JpegQualitySpinBox, JpegQualityLabel), so
// the dialog's translator finds their captions, hints and choices.
//
//   auto* page = new TOutputSettingsPage(tabs, [&](const QString& s) { return translator->GetText(s); });
//   page->Load(options);      // shows the stored values
//   page->Store(edited);      // copies the values shown into options to save
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "OptionsStore.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace Vorelle {

class TOutputSettingsPage : public QWidget {
  Q_OBJECT
public:
  using TGetText = std::function<QString(const QString&)>;
  TOutputSettingsPage(QWidget* Parent, TGetText GetText);

  // The texts the page shows through GetText (not designed captions).
  static constexpr const char* TextChooseColor = "Choose the background colour";
  static constexpr const char* TextIndexedFormats = "Palette formats (GIF, XPM ...)";
  static std::vector<const char*> Literals();

  // The colour chooser the colour button opens: the initial colour, the
  // owner and the title; an invalid colour when the user cancels. Tests
  // replace it.
  using TColorChooser = std::function<QColor(const QColor&, QWidget*, const QString&)>;
  static TColorChooser ColorChooser;

  // Fills the format selector (format names are data, not translated) and
  // shows the values of Options.
  void Load(const TOptions& Options);
  void Store(TOptions& Options) const;

  // The control of a setting (a QSpinBox, QCheckBox, QComboBox or the
  // colour's QPushButton) and its label (null for check boxes and the
  // controls named by their group).
  QWidget* Control(const TOutputSetting& Setting) const;
  QLabel* Label(const TOutputSetting& Setting) const;
  // Shows the settings of an output group ("jpg", "png" ..., "indexed").
  bool SelectGroup(const QString& Group);
  QString SelectedGroup() const;

  // Controls and the label naming each, and controls named otherwise, for
  // screen readers; call after every translation.
  QList<QPair<QWidget*, QLabel*>> LabelledControls() const;
  QList<QPair<QWidget*, QString>> NamedControls() const;
  // Applies translated texts that are not designed captions.
  void Retranslate();

  QLabel* FormatLabel;
  QComboBox* FormatComboBox;
  QStackedWidget* FormatSettingsStack;
  QGroupBox* ResizeGroupBox;
  QStackedWidget* ResizeSizeStack;  // the size to fit within, or the percentage
  QGroupBox* BackgroundGroupBox;
  QGroupBox* MetadataGroupBox;  // turning upright, keeping metadata, sRGB
  QScrollArea* ScrollArea;

protected:
  // A click on the label of a metadata box toggles the box.
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  QWidget* MakeControl(const TOutputSetting& Setting, QWidget* Parent, bool WithLabel = true);
  void SetColor(QPushButton* Button, const QColor& Color);
  void ChooseColor();
  void UpdateEnabled();
  void FitStackToPage();

  TGetText FGetText;
  std::vector<QWidget*> FControls;  // one per entry of OutputSettings()
  std::vector<QLabel*> FLabels;
  QStringList FGroups;              // the output group of each stack page
};

}  // namespace Vorelle
