// Names and descriptions for screen readers. Every control of a window gets
// an accessible name from its caption (buttons, check boxes, labels, tabs)
// or from the label that names it (edits, lists, progress bars, pickers),
// and an accessible description from its hint. Call Describe again after
// every translation, so both follow the language.
//
//   TAccessibleTexts::SetWindowRole(mainForm);     // a window, not a pane
//   TAccessibleTexts::Describe(mainForm, {{mainForm->ImagesProgressBar, mainForm->ImageProgressLabel}});
//   TAccessibleTexts::Describe(dialog, {{dialog->OutputDirEdit, dialog->OutputDirLabel}},
//                              {{dialog->SelectOutputDirButton, "Select the output directory"}});
#pragma once

#include <QList>
#include <QPair>
#include <QString>

class QLabel;
class QWidget;

namespace Vorelle {

class TAccessibleTexts {
public:
  TAccessibleTexts() = delete;
  // Names and describes every named control of Window. Labels: controls
  // without a caption and the label naming each (which becomes its buddy).
  // Names: controls whose caption says nothing by itself ("...") and the
  // name to give them.
  static void Describe(QWidget* Window, const QList<QPair<QWidget*, QLabel*>>& Labels,
                       const QList<QPair<QWidget*, QString>>& Names = {});
  // A top-level window that is a plain widget is reported as a window
  // (otherwise screen readers see a "filler" without a role).
  static void SetWindowRole(QWidget* Window);
  // A caption as it is read: without its mnemonic marks.
  static QString ReadableCaption(const QString& Caption);
};

}  // namespace Vorelle
