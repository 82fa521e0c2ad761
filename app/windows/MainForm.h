// The main window: a small fixed window that takes image files dropped from
// a file manager and converts them with the conversion job, showing two
// progress bars, a Cancel button while a run is active, and the Options and
// Close buttons.
//
// The job runs on one worker thread, so the window keeps repainting and
// answering Cancel and the close box while a large file is loaded or saved;
// the job's calls to its host reach the window as queued calls. The imaging
// core is used only from that worker thread while a run is active.
#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConversionJob.h"

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

namespace I18n {
class TTranslator;
}

namespace Vorelle {

class TDesktopIntegration;
class TWindowHost;
class TWindowMover;

class TMainForm : public QWidget {
  Q_OBJECT
public:
  // AppOptions: the program's long-lived options, which the Options dialog
  // edits; every run reads the stored options afresh.
  explicit TMainForm(TOptions& AppOptions, QWidget* Parent = nullptr);
  ~TMainForm() override;

  // The conversion of a list of paths, as a drop delivers them: folders
  // are skipped, the run starts on the worker thread. False (nothing
  // started) while a run is active.
  bool HandleDroppedFiles(const QStringList& Paths);
  // Files handed over by another copy, chosen with Ctrl+O or pasted with
  // Ctrl+V: converted as soon as the window is idle. While a run is active
  // or a dialog is open they wait, and all files waiting then make the next
  // run (also after the current run was cancelled; a run that closes the
  // program at its end leaves it open for them). False (nothing kept) only
  // when the window is closing.
  bool QueueFiles(const QStringList& Paths);
  const QStringList& QueuedFiles() const { return FQueuedFiles; }
  // The paths of the files among dropped or pasted addresses: files of
  // this machine only (another kind of address is passed over like a
  // folder).
  static QStringList LocalFiles(const QList<QUrl>& Urls);
  // The file dialog's filter: every readable image type (the masks of the
  // imaging core's handlers), then each type, then all files.
  static QStringList OpenFilesFilters();
  // Shows or hides the hints (tooltips) of the window.
  void SetShowHints(bool Show);
  bool ShowHints() const { return FShowHints; }

  bool ConversionRunning() const { return FConversionRunning; }
  bool CancelConversion() const;
  // The log lines and figures of the last finished run.
  const std::vector<std::string>& LastLog() const { return FLastLog; }
  const TConversionSummary& LastSummary() const { return FLastSummary; }
  I18n::TTranslator* Translator() const { return FTranslator; }
  // Key preview and hints.
  bool eventFilter(QObject* Watched, QEvent* Event) override;

  // Where the confirmations and information of the window go; tests replace
  // them to answer without a modal dialog.
  std::function<bool(const QString&)> ConfirmHandler;
  std::function<void(const QString&)> InformHandler;
  std::function<void(const QString&)> WarningHandler;
  std::function<void(const QString&)> ShellOpenHandler;

  // The translation of one of the window's or the job's literal texts.
  QString TranslateLiteral(const QString& Literal) const;

  // The window's literal texts (translated through its translator).
  // The language of a start without a stored language: the first of the
  // desktop's languages (in their order of preference) that the catalog
  // has, exactly or as another region of the same language; else "en-US".
  static QString FirstStartLanguage(const QStringList& DesktopLanguages, const QStringList& CatalogLanguages);

  // Every literal text the window and its conversion job show.
  static std::vector<const char*> Literals();

  static constexpr const char* TextConfirmClose =
      "Confirm to cancel the current conversion and close the program?";
  static constexpr const char* TextHelpNotFound =
      "The program help file is not found! Maybe you need to reinstall the program?";
  static constexpr const char* TextOpenFilesCaption = "Choose image files to convert";
  static constexpr const char* TextImageFiles = "Image files";
  static constexpr const char* TextAllFiles = "All files";
  // The settings value that keeps the folder the file dialog last showed.
  static constexpr const char* LastOpenFolderValue = "LastOpenFolder";
  // Said on the terminal by a copy started with files while the open
  // window is busy (running, or behind a modal dialog), and by a copy that cannot use its runtime folder.
  static constexpr const char* TextOtherCopyBusy =
      "The open window is busy with a conversion or a dialog, so these files were not converted. Try again when "
      "it is free.";
  static constexpr const char* TextGuardOff =
      "The folder \"%s\" is not a private folder of this user, so the program does not check whether it runs "
      "already.";
  // A run ended by an error of its own (the log cannot be written).
  static constexpr const char* TextRunEndedWithFailures = "The run ended with failures. %s";

  QLabel* ImageProgressLabel;
  QProgressBar* ImagesProgressBar;
  QLabel* FormatsProgressLabel;
  QProgressBar* FormatsProgressBar;
  QLabel* NoteStaticText;
  QPushButton* CancelButton;
  QPushButton* OptionsButton;
  QPushButton* CloseButton;
  QAction* OptionsAction;
  QAction* CloseAction;
  // Ctrl+O: choose files in the file dialog; Ctrl+V: paste files copied in
  // a file manager. Both start a run as a drop does.
  QAction* OpenFilesAction;
  QAction* PasteFilesAction;

signals:
  // A run ended and the window is idle again.
  void ConversionFinished();

protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dragMoveEvent(QDragMoveEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;
  void changeEvent(QEvent* Event) override;

private:
  friend class TWindowHost;

  void FormCreate();
  void FormShow();
  bool FormCloseQuery();
  void FormClose();
  void FormKeyUp(int Key);
  void CancelButtonClick();
  void CloseActionExecute();
  void OptionsActionExecute();
  void ConvertFiles();
  void OpenFilesActionExecute();
  void PasteFilesActionExecute();
  void StartRunLater(const QStringList& Paths);
  void StartQueuedRun();
  bool ReadyForRun() const;
  void OpenPath(const QString& Path);
  void UpdateTaskbarProgress();
  void AutoSizeLabels();
  void ConversionDone();
  QString Text(const char* Literal) const;
  bool Confirm(const QString& Text);
  void Inform(const QString& Text);
  void ShowWarning(const QString& Text);
  void ShowError(const QString& Text);

  // Job host calls, on the window's thread.
  void HostShowRunning(bool Running);
  void HostSetProgressMax(TProgressBar Bar, int32_t Max);
  void HostSetProgressStep(TProgressBar Bar, int32_t Step);
  void HostStepProgress(TProgressBar Bar);
  void HostSetProgressPosition(TProgressBar Bar, int32_t Position);
  void HostCloseWindow();
  QProgressBar* Bar(TProgressBar Which) const;

  TOptions& FAppOptions;
  I18n::TTranslator* FTranslator = nullptr;
  std::unique_ptr<ITextTranslator> FJobTranslator;  // the job's texts of one run
  std::unique_ptr<TWindowHost> FHost;
  std::unique_ptr<TConversionJob> FJob;
  TDesktopIntegration* FDesktop = nullptr;
  QThread* FWorker = nullptr;
  std::vector<std::string> FFilesToProcess;
  std::vector<std::string> FLastLog;
  std::string FRunError;  // written by the worker, read once it has ended
  TConversionSummary FLastSummary;
  int32_t FImagesStep = 1;
  int32_t FFormatsStep = 1;
  int32_t FRunFilesStarted = 0;  // steps of the two bars in this run (taskbar progress)
  int32_t FRunFormatsDone = 0;
  bool FConversionRunning = false;
  bool FCloseRequested = false;
  bool FUserClosing = false;  // the user confirmed closing during a run
  QStringList FQueuedFiles;   // waiting for the next run
  bool FRunWaiting = false;   // a next run is asked for (its files may be none)
  bool FClosingForGood = false;
  bool FShowHints = true;
  bool FShownOnce = false;
  TWindowMover* FMover = nullptr;  // moves the window by its surfaces
};

}  // namespace Vorelle
