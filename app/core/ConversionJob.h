// The conversion job: loads every dropped file whose name the imaging core
// accepts and writes it again once for every selected output format, into
// "<output dir>/Converted Images/<file name>/", keeping a run log. The job
// knows no widget toolkit; it talks to the window (or the command line
// front end) that hosts it through IConversionHost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Imaging.h"
#include "OptionsStore.h"
#include "Translator.h"

namespace Vorelle {

enum class TProgressBar { pbImages, pbFormats };
enum class TCursorShape { crDefault, crHourGlass };

// A written output waiting to be flushed to the disk and named (the job's own).
struct TPendingOutput;

// What became of one output, or of one input as a whole, as the run
// reports it to its host in the order of the log (a script reads these in
// place of the log).
struct TRunReport {
  enum TKind { rkFile, rkOutput } Kind = rkOutput;
  std::string Path;      // the input
  std::string Output;    // the output file (outputs only)
  std::string Format;    // the output's extension; of a file, its own extension
  std::string Status;    // "written", "skipped", "failed", "cancelled"; of a file: "converted",
                         // "failed", "unsupported", "unreadable", "cancelled"
  std::string Message;   // the reason of a failure, else empty
  int64_t Bytes = 0;     // the size of the output written (of a file: of the input)
  int64_t Milliseconds = 0;
};

class IConversionHost {
public:
  virtual ~IConversionHost() = default;
  // The options of one run, read afresh from the store for every run.
  virtual std::unique_ptr<TOptions> CreateRunOptions() = 0;
  virtual void SetCursor(TCursorShape Cursor) = 0;
  virtual void AcceptDrops(bool Accept) = 0;
  virtual void BringToFront() = 0;
  // Running: Cancel shown and focused, Options disabled; idle: the reverse.
  virtual void ShowRunning(bool Running) = 0;
  virtual void SetProgressMax(TProgressBar Bar, int32_t Max) = 0;
  virtual void SetProgressStep(TProgressBar Bar, int32_t Step) = 0;
  virtual void StepProgress(TProgressBar Bar) = 0;
  virtual void SetProgressPosition(TProgressBar Bar, int32_t Position) = 0;
  // One pass of the message queue: where Cancel and the close query reach
  // the job.
  virtual void ProcessMessages() = 0;
  // The file about to be processed (full path).
  virtual void ShowCurrentFile(const std::string& Path) { (void)Path; }
  // The shell's "open" on a folder or file.
  virtual void ShellOpen(const std::string& Path) = 0;
  // An information message; returns when the user has read it.
  virtual void Inform(const std::string& Text) = 0;
  // Closes the main window (which ends the program).
  virtual void CloseWindow() = 0;
  // One output, then its file, as they reach the log.
  virtual void Report(const TRunReport& Result) { (void)Result; }
};

// Something of a run that failed: an output that was not written (its full
// path), or an input no handler accepts (its path); with the reason the log
// gives.
struct TRunFailure {
  std::string Path;
  std::string Reason;
};

// Where a run takes its inputs from, one path at a time: a list given at
// once, a file or a pipe read as the run goes.
class IFileSource {
public:
  virtual ~IFileSource() = default;
  // The next path; false at the end of the list.
  virtual bool Next(std::string& Path) = 0;
};

// The figures of the last run.
struct TConversionSummary {
  int32_t ConvertedImages = 0;   // files that passed the supported test
  int32_t UnsupportedFiles = 0;  // files whose name no handler accepts
  int32_t OutputsAttempted = 0;  // selected formats tried over all files
  int32_t OutputsWritten = 0;    // output files stored
  int32_t OutputsSkipped = 0;    // outputs left as they were (they exist already)
  int32_t UnreadFolders = 0;     // folders of the walk that could not be read
  int32_t Exceptions = 0;        // "Exception with message" lines
  // Flushes to the disk made before outputs were named: outputs written
  // while an earlier flush is under way are flushed together, by one.
  int32_t DiskFlushes = 0;
  bool Cancelled = false;
  bool LogWritten = false;
  std::string OutputRoot;  // ends with "/"
  std::string LogFileName;
  // Every output not written and every file not supported, in log order
  // (a cancelled output is not a failure).
  std::vector<TRunFailure> Failures;
  // Why the log could not be written (the run then ends with that error,
  // the figures above complete).
  std::string LogError;
  // Every output of every supported file was written and nothing was
  // unsupported or cancelled.
  bool Complete() const {
    return !Cancelled && UnsupportedFiles == 0 && UnreadFolders == 0 &&
           OutputsWritten + OutputsSkipped == OutputsAttempted;
  }
};

class TConversionJob {
public:
  TConversionJob(IConversionHost& Host, const ITextTranslator& Translator);
  TConversionJob(const TConversionJob&) = delete;
  TConversionJob& operator=(const TConversionJob&) = delete;

  // Runs once over FilesToProcess (full paths, folders already removed).
  // Exceptions other than those of a single load or save leave the run
  // after the host has been restored to idle.
  void ConvertFiles(const std::vector<std::string>& FilesToProcess);
  // Runs once over the paths Source gives. A folder among them is walked
  // when the run options ask for it (ConvertFolders), else passed over.
  void ConvertFiles(IFileSource& Source);

  // With streaming the paths are taken a few hundred at a time and the log
  // goes to its file as the run goes, so memory stays flat in the number of
  // files (Log() then holds only the latest lines). Without it every path
  // (and every file a folder holds) is known before the first is converted,
  // so the progress bar counts them all.
  void SetStreaming(bool Streaming) { FStreaming = Streaming; }
  // The log file of the runs (a full path); empty: the translated
  // "Vorelle.log" in the output root.
  void SetLogFile(const std::string& FileName) { FLogFileOption = FileName; }

  // The Cancel button: sets the cancel flag, then pumps the queue once.
  void CancelButtonClick();
  // Sets the cancel flag only (a confirmed close query, Ctrl-C). Safe from
  // any thread and from a signal handler: the run's reads and writes fail
  // from their next call on, so a load or save under way ends at once.
  void RequestCancel() { FCancelConversion.store(true); }

  // How many outputs are written at once (at least 1). With one, the run
  // is converted on the calling thread; with more, worker threads convert
  // several files, or the outputs of one file, side by side while the
  // calling thread reports the files in the order of the list: the log, the
  // host calls and the outputs are the same either way.
  void SetWorkerCount(int32_t Count) { FWorkerCount = Count < 1 ? 1 : Count; }
  int32_t WorkerCount() const { return FWorkerCount; }
  // One worker per processor core.
  static int32_t DefaultWorkerCount();

  bool ConversionRunning() const { return FConversionRunning; }
  bool CancelConversion() const { return FCancelConversion.load(); }
  int32_t ConvertedImages() const { return FConvertedImages; }
  const TConversionSummary& Summary() const { return FSummary; }
  // The lines of the last run's log.
  const std::vector<std::string>& Log() const { return FLog; }

  // The literal texts of the job.
  static constexpr const char* TextConvertedImages = "Converted Images";
  static constexpr const char* TextLogTitle = "Vorelle Last Usage Log";
  static constexpr const char* TextNotSupported = "Image file: \"%s\" not supported.";
  static constexpr const char* TextProcessing = "Processing image file: \"%s\"";
  static constexpr const char* TextConverting = "Converting \"%s\" to \"%s\"";
  static constexpr const char* TextException = "Exception with message: \"%s\"";
  static constexpr const char* TextEndOfTask = "End of task. \"%d\" image files converted.";
  static constexpr const char* TextLogFileName = "Vorelle.log";
  static constexpr const char* TextCancelled = "Operation cancelled";
  static constexpr const char* TextInputNotOverwritten =
      "The output file \"%s\" is an input file of this run; it is not overwritten.";
  static constexpr const char* TextCannotWriteLog = "Cannot create file \"%s\". %s";
  static constexpr const char* TextNotRegularFile = "\"%s\" is not a regular file.";
  static constexpr const char* TextEmptyFile = "The file \"%s\" is empty.";
  static constexpr const char* TextNotRecognised = "The content of \"%s\" is not an image in any known format.";
  static constexpr const char* TextCannotSave = "No image format can write the file \"%s\".";
  static constexpr const char* TextForeignLink =
      "The folder \"%s\" is a symbolic link of another user; it is not followed.";
  static constexpr const char* TextRunCancelled = "The run was cancelled.";
  static constexpr const char* TextOutputDirMissing =
      "The output folder \"%s\" does not exist now; the files are written to \"%s\" instead.";
  static constexpr const char* TextSkipping = "Skipping \"%s\": \"%s\" exists already.";
  static constexpr const char* TextCannotReadFolder = "Cannot read folder \"%s\". %s";
  static constexpr const char* TextTurnedUpright =
      "The picture was turned upright from the camera's orientation (EXIF orientation %d).";
  // Every literal text above, for translators and catalogs (with the notes
  // of metadata left out).
  static std::vector<const char*> Literals() {
    std::vector<const char*> texts{TextConvertedImages, TextLogTitle,     TextNotSupported,        TextProcessing,
            TextConverting,      TextException,    TextEndOfTask,           TextLogFileName,
            TextCancelled,       TextInputNotOverwritten, TextCannotWriteLog, TextNotRegularFile,
            TextEmptyFile,       TextNotRecognised, TextCannotSave,         TextForeignLink,
            TextRunCancelled,    TextOutputDirMissing, TextSkipping,         TextCannotReadFolder,
            TextTurnedUpright};
    for (const char* note : Imaging::MetadataNotePatterns()) texts.push_back(note);
    return texts;
  }

private:
  // The folder of one input's outputs: its path (ending with "/") and an
  // open descriptor, or the reason it could not be had.
  struct TOutputFolder {
    std::string Path;
    int Fd = -1;
    std::string Error;
  };
  // One output of one file: its log lines and figures.
  struct TOutputWork {
    std::vector<std::string> Lines;
    std::vector<TRunFailure> Failures;
    int32_t Attempted = 0;
    int32_t Written = 0;
    int32_t Skipped = 0;
    int32_t Exceptions = 0;
    // For the host's report.
    std::string OutPath, Ext, LastMessage;
    int64_t Bytes = 0;
    std::chrono::steady_clock::time_point Started{};
    int64_t Milliseconds = 0;
  };
  // The input file, loaded once at the first output that needs it; a failed
  // load is remembered and given again for every output.
  struct TLoadedInput {
    bool Tried = false;
    std::exception_ptr Failure;
    Imaging::TImageData Image{};
    // The pixels are as the file gave them (not resized), so a writer may
    // carry the file's own coded data over instead (JPEG into JPEG XL).
    bool AsLoaded = false;
    // The metadata its outputs carry (EXIF and XMP adjusted to the image
    // written, or none when metadata is not kept).
    Imaging::TImageMetadata Metadata;
    // The image converted to sRGB through its profile, for outputs that
    // cannot hold the profile (made by the first such output).
    bool SRGBTried = false;
    Imaging::TImageData SRGBImage{};
    TLoadedInput() {
      Imaging::ResetImage(Image);
      Imaging::ResetImage(SRGBImage);
    }
    ~TLoadedInput() {
      Imaging::ReleaseImage(Image);
      Imaging::ReleaseImage(SRGBImage);
    }
  };
  // One input file of the run: what the list gives, its output folder and
  // decoded image while its outputs are written (on any thread), and what
  // each output gave, taken over into the run in the order of the list.
  struct TFileWork {
    std::string Path;
    std::string FolderName;  // the file name, or "name (2)" and so on; under a
                             // walked folder "folder/sub/name"
    std::string WalkError;   // a folder of the walk that could not be read: the log line
    bool Supported = false;
    std::vector<TOutputWork> Outputs;  // one per entry of the format list
    std::exception_ptr Failure;        // an exception that ends the run
    std::exception_ptr Refused;        // why the input is not read (set with its folder)
    std::mutex Lock;                   // guards what follows
    bool FolderOpened = false;
    TOutputFolder Folder;  // its descriptor is closed by ReleaseFile
    std::unique_ptr<TLoadedInput> Input;
    // Log lines of the load (a picture turned upright, metadata left out),
    // shown under the file's heading.
    std::vector<std::string> LoadNotes;
    int32_t OutputsLeft = 0;
    ~TFileWork() { ReleaseFile(); }
    void ReleaseFile();
  };
  class TFlusher;
  class TWorkers;
  class TInputWalker;
  class TLogFile;
  struct TRunContext;
  bool RunBatch(TRunContext& Run, std::vector<TFileWork>& Files);
  void ReportFile(TFileWork& Work);
  void ConvertOutput(TFileWork& Work, const TFormatList& Formats, size_t Entry, int RootFd, const std::string& Root,
                     TPendingOutput& Pending) const;
  // OnlyOutput: no other output of the file is selected, so a picture that
  // goes through unchanged may be converted a band of rows at a time.
  void ConvertOneFormat(TFileWork& Work, TOutputWork& Output, const std::string& Ext, bool OnlyOutput,
                        TPendingOutput& Pending) const;
  void CompleteOutput(TFileWork& Work, size_t Entry, TPendingOutput& Pending) const;
  void TakeOver(TFileWork& Work);
  void LoadInput(TFileWork& Work, TLoadedInput& Input) const;
  void CarryMetadata(TFileWork& Work, TLoadedInput& Input, Imaging::TMetadataScope& Loaded, int32_t Orientation,
                     int32_t Width, int32_t Height) const;
  const Imaging::TImageData& ImageForOutput(TFileWork& Work, TLoadedInput& Input, const std::string& OutPath) const;
  void Restore();
  bool IsInputFile(const std::string& Path) const;
  void CheckInputFile(const std::string& Path) const;
  void AddLogLine(const std::string& Line);
  static void AddLine(std::vector<std::string>& Lines, const std::string& Line);
  std::string Text(const char* Literal) const { return TranslatePattern(FTranslator, Literal); }

  IConversionHost& FHost;
  const ITextTranslator& FTranslator;
  int32_t FConvertedImages = 0;
  std::atomic<bool> FCancelConversion{false};
  bool FConversionRunning = false;
  std::string FRootError;  // why the output root could not be opened
  std::vector<std::string> FLog;
  int32_t FWorkerCount = 1;
  mutable std::atomic<int32_t> FDiskFlushes{0};
  TConversionSummary FSummary;
  bool FStreaming = false;
  bool FSkipExisting = false;
  std::string FLogFileOption;
  // Device and inode of every input so far (with streaming, of those seen).
  struct TIdHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& Id) const {
      return std::hash<uint64_t>()(Id.first * 0x9E3779B97F4A7C15ull ^ Id.second);
    }
  };
  std::unordered_set<std::pair<uint64_t, uint64_t>, TIdHash> FInputIdSet;
};

// Text for a log line or a terminal: control characters (newline, escape,
// C1 controls) are shown as \n, \x1B, \u009B and so on.
std::string EscapeControlCharacters(const std::string& Text);

// "cat.jpeg" with "png" gives "cat.png"; a name without an extension gets
// one.
std::string ChangeFileExtension(const std::string& Name, const std::string& Ext);

// Writes Image to FileName with the handler the name selects. The data goes
// to a new unnamed file in the same folder (never one an existing name or
// link points to) that gets the name FileName only once it is complete: a
// failed write leaves no partial file and an earlier file of that name
// stays. False when no handler can save under that name.
bool WriteImageFileSafely(const std::string& FileName, const Imaging::TImageData& Image);

// The imaging options the program sets at start-up: JPEG quality 100, PNG
// deflate level 0.
void ApplyStartupImagingOptions();

// The shell's "open" (xdg-open), started detached: false when it cannot be
// started.
bool ShellOpenPath(const std::string& Path);

// Text (UTF-8) in lower case, character by character.
std::string LowerCaseText(const std::string& Text);

}  // namespace Vorelle
