#include "ConversionJob.h"

#include "ImagingDeflate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <sys/wait.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

namespace fs = std::filesystem;

namespace Vorelle {

namespace {

std::string ExtractFileName(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string ExtractFolder(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : Path.substr(0, slash);
}

std::string IncludeTrailingDelimiter(const std::string& Path) {
  return !Path.empty() && Path.back() != '/' ? Path + "/" : Path;
}

std::string SystemError(int Code) { return std::strerror(Code); }

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

// A file descriptor closed with the object.
class TDescriptor {
public:
  TDescriptor() = default;
  explicit TDescriptor(int Fd) : FFd(Fd) {}
  ~TDescriptor() { Reset(); }
  TDescriptor(TDescriptor&& Other) noexcept : FFd(Other.Release()) {}
  TDescriptor& operator=(TDescriptor&& Other) noexcept {
    if (this != &Other) {
      Reset();
      FFd = Other.Release();
    }
    return *this;
  }
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() {
    int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

private:
  int FFd = -1;
};

// A random name for a file that exists only while it is being written.
std::string RandomTemporaryName() {
  static thread_local std::mt19937_64 random{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
  char name[40];
  std::snprintf(name, sizeof name, ".vorelle-%016llx.part", (unsigned long long)random());
  return name;
}

// A new file in a folder, written without a name (O_TMPFILE) where the file
// system allows, else under a random name created exclusively (never through
// a link). Publish gives it its final name by an atomic rename; until then
// the final name keeps its earlier file, and a file that is not published
// disappears (with O_TMPFILE also when the process is killed).
class TNewFile {
public:
  // The file is open for reading too: a writer that goes back to fill in a
  // header reads that part of the file again.
  TNewFile(int DirFd, const std::string& ShownName) : FDir(DirFd), FShownName(ShownName) {
    int fd = ::openat(FDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FFile = TDescriptor(fd);
      return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(errno);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = RandomTemporaryName();
      fd = ::openat(FDir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        FFile = TDescriptor(fd);
        FTempName = name;
        return;
      }
      if (errno != EEXIST) Fail(errno);
    }
    Fail(EEXIST);
  }
  ~TNewFile() {
    if (!FTempName.empty()) ::unlinkat(FDir, FTempName.c_str(), 0);
  }
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;

  // The descriptor, handed over to whoever writes the data.
  TDescriptor TakeDescriptor() { return std::move(FFile); }
  int Descriptor() const { return FFile.Get(); }

  // Names the written file Name (replacing what is there, a link included,
  // without following it). Raises with the system's reason.
  void Publish(const std::string& Name, int WrittenFd) {
    if (FTempName.empty()) {
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", WrittenFd);
      for (int attempt = 0; attempt < 100 && FTempName.empty(); ++attempt) {
        std::string name = RandomTemporaryName();
        if (::linkat(AT_FDCWD, proc, FDir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(WrittenFd, "", FDir, name.c_str(), AT_EMPTY_PATH) == 0)
          FTempName = name;
        else if (errno != EEXIST)
          Fail(errno);
      }
      if (FTempName.empty()) Fail(EEXIST);
    }
    if (::renameat(FDir, FTempName.c_str(), FDir, Name.c_str()) != 0) Fail(errno);
    FTempName.clear();
  }

private:
  [[noreturn]] void Fail(int Error) {
    throw Imaging::Exception(Imaging::FormatText("Cannot create file \"%s\". %s", {FShownName, SystemError(Error)}));
  }

  int FDir;
  std::string FShownName;
  TDescriptor FFile;
  std::string FTempName;
};

// Opens the folder Name inside ParentFd, creating it when it is missing. A
// symbolic link in its place is followed only when the running user owns
// it: another user who can write into a shared output folder must not be
// able to send the files elsewhere.
TDescriptor OpenSubfolder(int ParentFd, const std::string& Name, const std::string& ShownPath) {
  using Imaging::FormatText;
  if (::mkdirat(ParentFd, Name.c_str(), 0777) != 0 && errno != EEXIST)
    throw Imaging::Exception(FormatText("Cannot create folder \"%s\". %s", {ShownPath, SystemError(errno)}));
  struct stat st;
  if (::fstatat(ParentFd, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw Imaging::Exception(FormatText("Cannot open folder \"%s\". %s", {ShownPath, SystemError(errno)}));
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid())
      throw Imaging::Exception(FormatText(TConversionJob::TextForeignLink, {ShownPath}));
  } else {
    flags |= O_NOFOLLOW;
  }
  int fd = ::openat(ParentFd, Name.c_str(), flags);
  if (fd < 0) throw Imaging::Exception(FormatText("Cannot open folder \"%s\". %s", {ShownPath, SystemError(errno)}));
  return TDescriptor(fd);
}

// Opens a folder given by its path, creating it (and its parents) when it is
// missing.
TDescriptor OpenFolderPath(const std::string& Path) {
  std::string path = Path.empty() ? std::string(".") : Path;
  std::error_code ec;
  fs::create_directories(path, ec);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw Imaging::Exception(Imaging::FormatText("Cannot open folder \"%s\". %s", {path, SystemError(errno)}));
  return TDescriptor(fd);
}

// ---------------------------------------------------------------------------
// The job's I/O: files through descriptors, with cancellation
// ---------------------------------------------------------------------------

// A stream over a descriptor it owns. Failures of the system raise with the
// system's reason (a full disk says so).
class TDescriptorStream : public Imaging::TStream {
public:
  TDescriptorStream(TDescriptor Fd, std::string Name) : FFd(std::move(Fd)), FName(std::move(Name)) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    int32_t done = 0;
    while (done < Count) {
      ssize_t n = ::read(FFd.Get(), static_cast<uint8_t*>(Buffer) + done, size_t(Count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        FPos = -1;
        Fail("Cannot read file \"%s\". %s", errno);
      }
      if (n == 0) break;
      done += int32_t(n);
    }
    if (FPos >= 0) FPos += done;
    return done;
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int64_t at = FPos;
    int32_t done = 0;
    while (done < Count) {
      ssize_t n = ::write(FFd.Get(), static_cast<const uint8_t*>(Buffer) + done, size_t(Count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        FPos = -1;
        Fail("Cannot write file \"%s\". %s", errno);
      }
      if (n == 0) Fail("Cannot write file \"%s\". %s", EIO);
      done += int32_t(n);
    }
    if (FPos >= 0) FPos += done;
    StartWriteback(at, done);
    return done;
  }
  // The buffered stream seeks before every block it writes; where the
  // descriptor already stands that costs no call.
  int64_t Seek(int64_t Offset, Imaging::TSeekMode Origin) override {
    if (Origin == Imaging::smFromBeginning && Offset == FPos) return FPos;
    int whence = Origin == Imaging::smFromBeginning ? SEEK_SET : Origin == Imaging::smFromCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FFd.Get(), off_t(Offset), whence);
    FPos = r < 0 ? -1 : int64_t(r);
    return FPos;
  }
  int64_t GetSize() override {
    struct stat st;
    return ::fstat(FFd.Get(), &st) == 0 ? int64_t(st.st_size) : 0;
  }
  int Descriptor() const { return FFd.Get(); }

private:
  // A large output is flushed before it is named; the disk starts on what
  // is written while the rest is still being made, so that flush has less
  // left to wait for. (Only a start: whether the data reached the disk is
  // learned from the flush.)
  // Writes that touch or overlap one another gather into one range, so that
  // a file written from its end backwards (a bottom-up format by rows)
  // starts on its data as one written from the start does.
  static constexpr int64_t WritebackBytes = int64_t(8) << 20;
  void StartWriteback(int64_t At, int32_t Count) {
    if (At < 0 || Count <= 0) return;
    const int64_t end = At + Count;
    if (end < FDirtyStart || At > FDirtyEnd) {
      Writeback();
      FDirtyStart = At;
      FDirtyEnd = end;
    } else {
      FDirtyStart = std::min(FDirtyStart, At);
      FDirtyEnd = std::max(FDirtyEnd, end);
    }
    if (FDirtyEnd - FDirtyStart >= WritebackBytes) Writeback();
  }
  void Writeback() {
    if (FDirtyEnd > FDirtyStart)
      ::sync_file_range(FFd.Get(), off_t(FDirtyStart), off_t(FDirtyEnd - FDirtyStart), SYNC_FILE_RANGE_WRITE);
    FDirtyStart = FDirtyEnd;
  }
  [[noreturn]] void Fail(const char* Pattern, int Error) {
    throw Imaging::Exception(Imaging::FormatText(Pattern, {FName, SystemError(Error)}));
  }
  TDescriptor FFd;
  std::string FName;
  int64_t FPos = 0;  // where the descriptor stands (opened at the start); -1: not known
  // Written since the disk was last asked to start on what was written.
  int64_t FDirtyStart = 0, FDirtyEnd = 0;
};

// The state of the job's I/O on this thread: the cancel flag of the run and
// the prepared output file. Handlers see only the table; a handle is a
// TBufferedStream over a TDescriptorStream.
struct TJobIOState {
  const std::atomic<bool>* Cancel = nullptr;
  std::string OutputName;  // the name the save opens
  TDescriptor OutputFd;    // its prepared descriptor
  int WrittenFd = -1;      // descriptor of the output while it is open
  bool OutputClosedOk = false;
  bool DeferSync = false;  // the output is flushed to the disk later, before it is named
};
thread_local TJobIOState* JobIO = nullptr;

void CheckCancel() {
  if (JobIO && JobIO->Cancel && JobIO->Cancel->load(std::memory_order_relaxed))
    throw Imaging::Exception(TConversionJob::TextCancelled);
}

// Opens an input for reading only when it is a regular file. The path is
// first taken without opening the file itself (O_PATH), so a FIFO or a
// device is never opened: a writer waiting on a FIFO stays blocked and keeps
// its data. The file is then opened through that very descriptor, so it
// cannot be swapped for something else in between.
TDescriptor OpenRegularFile(const std::string& Name, const std::string& NotRegularPattern) {
  using Imaging::FormatText;
  auto fail = [&](int Error) {
    return Imaging::Exception(FormatText("Cannot open file \"%s\". %s", {Name, SystemError(Error)}));
  };
  TDescriptor path(::open(Name.c_str(), O_PATH | O_CLOEXEC));
  if (!path.Valid()) throw fail(errno);
  struct stat st;
  if (::fstat(path.Get(), &st) != 0) throw fail(errno);
  if (!S_ISREG(st.st_mode)) throw Imaging::Exception(FormatText(NotRegularPattern.c_str(), {Name}));
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path.Get());
  TDescriptor file(::open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid() && errno == ENOENT) {
    // Without /proc: the name again, not through a link that was not one.
    struct stat lst;
    if (::lstat(Name.c_str(), &lst) != 0) throw fail(errno);
    file = TDescriptor(::open(Name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                                (S_ISLNK(lst.st_mode) ? 0 : O_NOFOLLOW)));
  }
  if (!file.Valid()) throw fail(errno);
  struct stat again;
  if (::fstat(file.Get(), &again) != 0) throw fail(errno);
  if (!S_ISREG(again.st_mode) || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    throw Imaging::Exception(FormatText(NotRegularPattern.c_str(), {Name}));
  return file;
}

Imaging::THandle JobOpenRead(const void* Source) {
  CheckCancel();
  std::string name = static_cast<const char*>(Source);
  TDescriptor file = OpenRegularFile(name, TConversionJob::TextNotRegularFile);
  struct stat st;
  if (::fstat(file.Get(), &st) != 0)
    throw Imaging::Exception(Imaging::FormatText("Cannot open file \"%s\". %s", {name, SystemError(errno)}));
  if (st.st_size >= Imaging::MaxFileSize)
    throw Imaging::Exception(Imaging::FormatText("File \"%s\" is too large (2 GiB or more).", {name}));
  auto stream = std::make_unique<TDescriptorStream>(std::move(file), name);
  auto* buffered = new Imaging::TBufferedStream(stream.get());
  stream.release();
  return buffered;
}

Imaging::THandle JobOpenWrite(const void* Source) {
  CheckCancel();
  std::string name = static_cast<const char*>(Source);
  // Only the output the job prepared can be written.
  if (!JobIO || name != JobIO->OutputName || !JobIO->OutputFd.Valid())
    throw Imaging::Exception(Imaging::FormatText("Cannot create file \"%s\". %s", {name, SystemError(EPERM)}));
  JobIO->WrittenFd = JobIO->OutputFd.Get();
  auto stream = std::make_unique<TDescriptorStream>(std::move(JobIO->OutputFd), name);
  auto* buffered = new Imaging::TBufferedStream(stream.get());
  stream.release();
  return buffered;
}

bool JobClose(Imaging::THandle Handle) {
  if (!Handle) return true;
  auto* buffered = static_cast<Imaging::TBufferedStream*>(Handle);
  auto* stream = static_cast<TDescriptorStream*>(buffered->Stream());
  bool ok = true;
  try {
    buffered->Commit();
  } catch (...) {
    ok = false;
  }
  delete buffered;
  if (JobIO && stream->Descriptor() == JobIO->WrittenFd) {
    // The output: its data must be on the disk before it gets its name.
    if (!JobIO->DeferSync && ::fsync(stream->Descriptor()) != 0 && errno != EINVAL) ok = false;
    JobIO->OutputFd = TDescriptor(::dup(stream->Descriptor()));
    JobIO->WrittenFd = -1;
    JobIO->OutputClosedOk = ok;
  }
  delete stream;
  return ok;
}

bool JobEof(Imaging::THandle Handle) {
  CheckCancel();
  return Imaging::FileIOTable.Eof(Handle);
}
int32_t JobSeek(Imaging::THandle Handle, int32_t Offset, Imaging::TSeekMode Mode) {
  CheckCancel();
  return Imaging::FileIOTable.Seek(Handle, Offset, Mode);
}
int32_t JobTell(Imaging::THandle Handle) {
  CheckCancel();
  return Imaging::FileIOTable.Tell(Handle);
}
int32_t JobRead(Imaging::THandle Handle, void* Buffer, int32_t Count) {
  CheckCancel();
  return Imaging::FileIOTable.Read(Handle, Buffer, Count);
}
int32_t JobWrite(Imaging::THandle Handle, const void* Buffer, int32_t Count) {
  CheckCancel();
  return Imaging::FileIOTable.Write(Handle, Buffer, Count);
}

const Imaging::TIOFunctions JobIOTable = {JobOpenRead, JobOpenWrite, JobClose, JobEof,
                                          JobSeek,     JobTell,      JobRead,  JobWrite};

// Puts the job's I/O in force for the imaging core's file operations until
// the object goes away.
class TJobIOScope {
public:
  explicit TJobIOScope(const std::atomic<bool>* Cancel)
      : FSavedState(JobIO), FSavedTable(Imaging::ActiveFileIOTable), FSavedFlag(Imaging::CancelFlag()) {
    FState.Cancel = Cancel;
    JobIO = &FState;
    Imaging::ActiveFileIOTable = JobIOTable;
    // The core's long loops (conversions, colour reduction) see it too.
    Imaging::SetCancelFlag(Cancel);
  }
  ~TJobIOScope() {
    Imaging::SetCancelFlag(FSavedFlag);
    Imaging::ActiveFileIOTable = FSavedTable;
    JobIO = FSavedState;
  }
  TJobIOScope(const TJobIOScope&) = delete;
  TJobIOScope& operator=(const TJobIOScope&) = delete;
  TJobIOState& State() { return FState; }

private:
  TJobIOState FState;
  TJobIOState* FSavedState;
  Imaging::TIOFunctions FSavedTable;
  const std::atomic<bool>* FSavedFlag;
};

bool FileIdentity(const std::string& Path, std::pair<uint64_t, uint64_t>& Id) {
  struct stat st;
  if (::stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}


// Opens the folder Relative ("a/b/c") under RootFd one level at a time,
// creating what is missing (another process may create the same folder at
// the same moment) and following no link of another user.
TDescriptor OpenFolderChain(int RootFd, const std::string& Relative, const std::string& Root) {
  size_t start = 0;
  TDescriptor current;
  for (;;) {
    size_t slash = Relative.find('/', start);
    std::string part = Relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string shown = Root + (slash == std::string::npos ? Relative : Relative.substr(0, slash));
    current = OpenSubfolder(current.Valid() ? current.Get() : RootFd, part, shown);
    if (slash == std::string::npos) return current;
    start = slash + 1;
  }
}

int64_t ElapsedMilliseconds(std::chrono::steady_clock::time_point Since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Since).count();
}

[[noreturn]] void RaiseSaveError(const std::string& FileName, const std::string& Ext) {
  Imaging::RaiseImagingError("Error while saving images to file \"%s\" (file format: %s).", FileName, Ext);
}

}  // namespace

// A written output that still waits to be flushed to the disk and named.
struct TPendingOutput {
  std::unique_ptr<TNewFile> File;
  TDescriptor Written;
  std::string Name, FileName, Ext;
  bool Synced = false;  // its data is on the disk already (flushed with others)
};

namespace {

// Flushes a pending output to the disk (unless that is done) and gives it
// its name: false when the flush fails (as a save whose file cannot be
// closed), raises when the naming does.
bool CompletePendingOutput(TPendingOutput& Output) {
  const bool synced = Output.Synced || ::fsync(Output.Written.Get()) == 0 || errno == EINVAL;
  if (synced) {
    try {
      Output.File->Publish(Output.Name, Output.Written.Get());
    } catch (...) {
      Output.File.reset();
      RaiseSaveError(Output.FileName, Output.Ext);
    }
  }
  Output.File.reset();
  Output.Written = TDescriptor();
  return synced;
}

// Writes the output FileName in the folder DirFd with Handler through Write
// (a save of the handler, given the name to open). With Pending the written
// file is handed over there instead of being flushed and named here
// (CompletePendingOutput does that).
template <typename TWrite>
bool WriteInFolder(int DirFd, const std::string& FileName, Imaging::TImageFileFormat& Handler,
                   const std::atomic<bool>* Cancel, TPendingOutput* Pending, TWrite Write) {
  std::string ext = Handler.Extensions().empty() ? std::string() : Handler.Extensions()[0];
  const std::string name = ExtractFileName(FileName);
  std::unique_ptr<TNewFile> file;
  try {
    file = std::make_unique<TNewFile>(DirFd, FileName);
  } catch (...) {
    RaiseSaveError(FileName, ext);
  }
  TJobIOScope scope(JobIO && JobIO->Cancel ? JobIO->Cancel : Cancel);
  TJobIOState& io = scope.State();
  io.OutputName = FileName;
  io.OutputFd = file->TakeDescriptor();
  io.DeferSync = Pending != nullptr;
  if (!Write() || !io.OutputClosedOk) return false;
  if (Pending) {
    Pending->File = std::move(file);
    Pending->Written = std::move(io.OutputFd);
    Pending->Name = name;
    Pending->FileName = FileName;
    Pending->Ext = ext;
    return true;
  }
  try {
    file->Publish(name, io.OutputFd.Get());
  } catch (...) {
    RaiseSaveError(FileName, ext);
  }
  return true;
}

// Saves Image as Name in the folder DirFd (FileName is the full name the
// messages show). False when no handler can save under that name.
bool SaveImageInFolder(int DirFd, const std::string& FileName, const Imaging::TImageData& Image,
                       const std::atomic<bool>* Cancel, TPendingOutput* Pending = nullptr) {
  using namespace Imaging;
  TImageFileFormat* handler = FindHandlerForFileName(FileName);
  if (!handler || !handler->CanSave() || !IsValidImage(Image)) return false;
  return WriteInFolder(DirFd, FileName, *handler, Cancel, Pending, [&] {
    TDynImageDataArray images{Image};  // shares the pixels, never released here
    return handler->SaveToFile(FileName, images, true);
  });
}

// The same for a picture converted by rows from its file.
bool SaveRowsInFolder(int DirFd, const std::string& FileName, Imaging::TRowConversion& Conversion,
                      const std::atomic<bool>* Cancel, TPendingOutput* Pending) {
  Imaging::TImageFileFormat* handler = Imaging::FindHandlerForFileName(FileName);
  if (!handler) return false;
  return WriteInFolder(DirFd, FileName, *handler, Cancel, Pending, [&] { return Conversion.Run(); });
}

}  // namespace

std::string EscapeControlCharacters(const std::string& Text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else if (c == 0xC2 && i + 1 < Text.size() && static_cast<unsigned char>(Text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(Text[i + 1]) <= 0x9F) {
      // The C1 controls (U+0080 to U+009F): some terminals obey them too.
      unsigned char d = static_cast<unsigned char>(Text[++i]);
      out += "\\u00";
      out += digits[d >> 4];
      out += digits[d & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string ChangeFileExtension(const std::string& Name, const std::string& Ext) {
  size_t dot = Name.find_last_of('.');
  std::string stem = dot == std::string::npos ? Name : Name.substr(0, dot);
  return stem + "." + Ext;
}

bool WriteImageFileSafely(const std::string& FileName, const Imaging::TImageData& Image) {
  using namespace Imaging;
  IMAGING_ASSERT(!FileName.empty());
  TImageFileFormat* handler = FindHandlerForFileName(FileName);
  if (!handler || !handler->CanSave() || !IsValidImage(Image)) return false;
  TDescriptor folder;
  try {
    folder = OpenFolderPath(ExtractFolder(FileName));
  } catch (...) {
    RaiseImagingError("Error while saving images to file \"%s\" (file format: %s).", FileName,
                      handler->Extensions().empty() ? std::string() : handler->Extensions()[0]);
  }
  return SaveImageInFolder(folder.Get(), FileName, Image, nullptr);
}

void ApplyStartupImagingOptions() {
  Imaging::InitImaging();
  Imaging::SetImagingOption(Imaging::OptJpegQuality, 100);
  Imaging::SetImagingOption(Imaging::OptPngCompressLevel, 0);
}

bool ShellOpenPath(const std::string& Path) {
  // Started from a child that ends at once, so that the opener belongs to
  // no one here (no child left to wait for) and runs in a session of its
  // own. Everything the children use is made before the fork; a failed
  // start reports its error through a pipe that a started program closes.
  std::string program = "xdg-open", argument = Path;
  char* const arguments[] = {program.data(), argument.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t opener = ::fork();
    if (opener == 0) {
      ::execvp(arguments[0], arguments);
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (opener < 0) {
      const int error = errno;
      (void)!::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do got = ::read(report[0], &error, sizeof error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  return got == 0;
}

std::string LowerCaseText(const std::string& Text) {
  // Unicode's lower case of each character (Unicode's case mapping of the
  // C.UTF-8 locale, and capital I with dot above as i and a combining dot);
  // a byte that does not start a valid UTF-8 sequence becomes U+FFFD.
  std::string out;
  out.reserve(Text.size());
  auto put = [&out](uint32_t C) {
    if (C < 0x80) {
      out += char(C);
    } else if (C < 0x800) {
      out += char(0xC0 | C >> 6);
      out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      out += char(0xE0 | C >> 12);
      out += char(0x80 | (C >> 6 & 0x3F));
      out += char(0x80 | (C & 0x3F));
    } else {
      out += char(0xF0 | C >> 18);
      out += char(0x80 | (C >> 12 & 0x3F));
      out += char(0x80 | (C >> 6 & 0x3F));
      out += char(0x80 | (C & 0x3F));
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
  const size_t n = Text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out += char(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    uint32_t c = length == 4 ? b & 0x07u : length == 3 ? b & 0x0Fu : b & 0x1Fu;
    bool valid = length != 0 && b <= 0xF4 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (p[i + k] & 0xC0) == 0x80;
      c = c << 6 | (p[i + k] & 0x3Fu);
    }
    valid = valid && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) &&
            c >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u);
    if (!valid) {
      put(0xFFFD);
      ++i;
      continue;
    }
    i += length;
    if (c == 0x130) {
      put('i');
      put(0x307);
    } else {
      // (The locale is loaded only for text that needs it.)
      static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
      put(utf8 ? uint32_t(::towlower_l(wint_t(c), utf8)) : c);
    }
  }
  return out;
}

TConversionJob::TConversionJob(IConversionHost& Host, const ITextTranslator& Translator)
    : FHost(Host), FTranslator(Translator) {}

int32_t TConversionJob::DefaultWorkerCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : int32_t(std::min(cores, 256u));
}

void TConversionJob::CancelButtonClick() {
  RequestCancel();
  FHost.ProcessMessages();
}

bool TConversionJob::IsInputFile(const std::string& Path) const {
  std::pair<uint64_t, uint64_t> id;
  if (!FileIdentity(Path, id)) return false;
  return FInputIdSet.count(id) != 0;
}

void TConversionJob::AddLogLine(const std::string& Line) { AddLine(FLog, Line); }

void TConversionJob::AddLine(std::vector<std::string>& Lines, const std::string& Line) {
  Lines.push_back(EscapeControlCharacters(Line));
}


// Checks from the file's status alone, without opening it, that Path is a
// regular file with data (a link of the user's is followed); raises with
// the reason otherwise.
void TConversionJob::CheckInputFile(const std::string& Path) const {
  using Imaging::FormatText;
  struct stat st;
  if (::stat(Path.c_str(), &st) != 0)
    throw Imaging::Exception(FormatText("Cannot open file \"%s\". %s", {Path, SystemError(errno)}));
  if (!S_ISREG(st.st_mode)) throw Imaging::Exception(FormatText(Text(TextNotRegularFile).c_str(), {Path}));
  if (st.st_size == 0) throw Imaging::Exception(FormatText(Text(TextEmptyFile).c_str(), {Path}));
}

void TConversionJob::TFileWork::ReleaseFile() {
  Input.reset();
  if (Folder.Fd >= 0) ::close(Folder.Fd);
  Folder.Fd = -1;
}

void TConversionJob::ConvertOneFormat(TFileWork& Work, TOutputWork& Output, const std::string& Ext,
                                      bool OnlyOutput, TPendingOutput& Pending) const {
  using Imaging::FormatText;
  const std::string name = ExtractFileName(Work.Path);
  std::string outName = ChangeFileExtension(name, Ext);
  std::string outPath = Work.Folder.Path + outName;
  Output.OutPath = outPath;
  Output.Ext = Ext;
  Output.Started = std::chrono::steady_clock::now();
  ++Output.Attempted;
  // An output there already from an earlier run (complete, as every output
  // is named only when whole) is left as it is; an empty file is not one.
  if (FSkipExisting && Work.Folder.Fd >= 0) {
    struct stat st;
    if (::fstatat(Work.Folder.Fd, outName.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      AddLine(Output.Lines, FormatText(Text(TextSkipping).c_str(), {name, outName}));
      ++Output.Skipped;
      Output.Bytes = int64_t(st.st_size);
      return;
    }
  }
  AddLine(Output.Lines, FormatText(Text(TextConverting).c_str(), {name, outName}));
  try {
    // An input refused before its folder was made: that reason, for every
    // output.
    if (Work.Refused) std::rethrow_exception(Work.Refused);
    if (Work.Folder.Fd < 0) {
      Imaging::TImageFileFormat* handler = Imaging::FindHandlerForFileName(outPath);
      std::string ext = handler && !handler->Extensions().empty() ? handler->Extensions()[0] : Ext;
      throw Imaging::EImagingError(
          FormatText("Error while saving images to file \"%s\" (file format: %s).", {outPath, ext}) +
          " Exception Message: " + Work.Folder.Error);
    }
    // Never replace a file this run reads (converting earlier outputs again
    // may name an input as an output).
    if (IsInputFile(outPath)) throw std::runtime_error(FormatText(Text(TextInputNotOverwritten).c_str(), {outPath}));
    // A picture that goes unchanged to its file's only output is converted
    // a band of rows at a time, so its decoded image never exists (the
    // reader and writer check what a load and a save check, and a failure
    // gives the message of the load or the save that failed).
    if (OnlyOutput) {
      std::unique_ptr<Imaging::TRowConversion> rows;
      // What the reader reads of the file's metadata at its open, carried
      // as a whole load carries it (a picture it would turn upright or
      // convert is left to that load).
      Imaging::TMetadataScope loaded;
      {
        std::lock_guard<std::mutex> lock(Work.Lock);
        if (!Work.Input->Tried && (rows = Imaging::TRowConversion::Prepare(Work.Path, outPath))) {
          Work.Input->Tried = true;
          CarryMetadata(Work, *Work.Input, loaded, Imaging::ExifOrientation(loaded.Loaded.Exif), rows->Width(),
                        rows->Height());
        }
      }
      if (rows) {
        Imaging::TMetadataScope metadata;
        metadata.Save = &Work.Input->Metadata;
        if (!SaveRowsInFolder(Work.Folder.Fd, outPath, *rows, &FCancelConversion, &Pending))
          throw Imaging::Exception(FormatText(Text(TextCannotSave).c_str(), {outPath}));
        if (!Pending.File) ++Output.Written;
        Output.Milliseconds = ElapsedMilliseconds(Output.Started);
        return;
      }
    }
    // The input is decoded once for all its outputs (the first output that
    // needs it loads it; others of the same file wait for it). A load that
    // failed fails again, with its message, for every output.
    TLoadedInput* input;
    {
      std::lock_guard<std::mutex> lock(Work.Lock);
      input = Work.Input.get();
      if (!input->Tried) {
        input->Tried = true;
        try {
          LoadInput(Work, *input);
        } catch (const std::exception&) {
          Imaging::ReleaseImage(input->Image);
          input->Failure = std::current_exception();
        }
      }
    }
    if (input->Failure) std::rethrow_exception(input->Failure);
    if (FCancelConversion.load()) throw Imaging::Exception(Text(TextCancelled));
    const Imaging::TImageData& image = ImageForOutput(Work, *input, outPath);
    // The file's metadata goes into every output that can hold it.
    Imaging::TMetadataScope metadata;
    metadata.Save = &input->Metadata;
    // Pixels exactly as the file gave them: a writer may carry the file's own
    // coded data over instead (JPEG into JPEG XL).
    std::optional<Imaging::TSourceFileScope> source;
    if (input->AsLoaded && &image == &input->Image) source.emplace(Work.Path, input->Image);
    if (!SaveImageInFolder(Work.Folder.Fd, outPath, image, &FCancelConversion, &Pending))
      throw Imaging::Exception(FormatText(Text(TextCannotSave).c_str(), {outPath}));
    if (!Pending.File) ++Output.Written;
    Output.Milliseconds = ElapsedMilliseconds(Output.Started);
  } catch (const std::exception& e) {
    Output.Milliseconds = ElapsedMilliseconds(Output.Started);
    // A cancelled load or save ends without a message of its own; the run
    // says once that it was cancelled.
    if (FCancelConversion.load()) return;
    AddLine(Output.Lines, FormatText(Text(TextException).c_str(), {std::string(e.what())}));
    Output.Failures.push_back({outPath, e.what()});
    Output.LastMessage = e.what();
    ++Output.Exceptions;
  }
}

// Loads the input once for all its outputs (under Work.Lock): the picture
// is turned upright from its EXIF orientation (unless its loader did that
// from the file's own or the option is off), then resized as the user
// chose (a JPEG that shrinks a lot is decoded at a reduced scale first);
// the EXIF and XMP it carries say Orientation 1 after a turn and give the
// size written.
void TConversionJob::LoadInput(TFileWork& Work, TLoadedInput& Input) const {
  using Imaging::FormatText;
  Imaging::TResizeLoadScope resizeLoad;
  Imaging::TMetadataScope metadata;
  if (!Imaging::ReadImageFile(Work.Path, Input.Image))
    throw Imaging::Exception(FormatText(Text(TextNotRecognised).c_str(), {Work.Path}));
  int32_t fullWidth = resizeLoad.FullWidth, fullHeight = resizeLoad.FullHeight;
  const int32_t orientation = Imaging::ExifOrientation(metadata.Loaded.Exif);
  int32_t carried = orientation;
  bool turned = false;
  if (metadata.LoadedUpright) {
    carried = 1;
  } else if (orientation != 1 && Imaging::AutoOrientEnabled() && Imaging::OrientImage(Input.Image, orientation)) {
    carried = 1;
    turned = true;
    if (orientation >= 5) std::swap(fullWidth, fullHeight);
    Work.LoadNotes.push_back(FormatText(Text(TextTurnedUpright).c_str(), {orientation}));
  }
  const bool resized = Imaging::ApplyResizeOptions(Input.Image, fullWidth, fullHeight);
  // The file's own coded data may stand for the pixels only when they are
  // exactly as it gave them, and when it carries no EXIF or XMP that the
  // user asked to leave out.
  const bool stripped = !Imaging::KeepMetadataEnabled() && (!metadata.Loaded.Exif.empty() || !metadata.Loaded.Xmp.empty());
  Input.AsLoaded = !turned && !resized && !metadata.LoadedToSRGB && !stripped &&
                   (resizeLoad.FullWidth == 0 ||
                    (resizeLoad.FullWidth == Input.Image.Width && resizeLoad.FullHeight == Input.Image.Height));
  CarryMetadata(Work, Input, metadata, carried, Input.Image.Width, Input.Image.Height);
}

// Carries what a load read into the scope Loaded to the outputs: its notes
// go to the log, the profile goes unless the colours were converted through
// it, and EXIF and XMP (when kept) say Orientation and the size written.
void TConversionJob::CarryMetadata(TFileWork& Work, TLoadedInput& Input, Imaging::TMetadataScope& Loaded,
                                   int32_t Orientation, int32_t Width, int32_t Height) const {
  using Imaging::FormatText;
  for (const Imaging::TMetadataNote& note : Loaded.Notes) {
    const std::string pattern = Text(Imaging::MetadataNotePattern(note));
    Work.LoadNotes.push_back(
        note.Kind == Imaging::TMetadataNoteKind::TooLarge
            ? FormatText(pattern.c_str(), {std::to_string(note.Size), int32_t(Imaging::MaxMetadataBlockSize >> 20)})
            : pattern);
  }
  Imaging::TImageMetadata& carry = Input.Metadata;
  if (!Loaded.LoadedToSRGB) carry.Icc = std::move(Loaded.Loaded.Icc);
  if (Imaging::KeepMetadataEnabled()) {
    if (!Loaded.Loaded.Exif.empty()) carry.Exif = Imaging::AdjustExif(Loaded.Loaded.Exif, Orientation, Width, Height);
    if (!Loaded.Loaded.Xmp.empty()) carry.Xmp = Imaging::AdjustXmp(Loaded.Loaded.Xmp, Orientation, Width, Height);
  }
}

// The image an output gets: the loaded one, or with the option to convert
// colours set and a profile that the output's format cannot hold, the
// image converted to sRGB through the profile (made once per file).
const Imaging::TImageData& TConversionJob::ImageForOutput(TFileWork& Work, TLoadedInput& Input,
                                                          const std::string& OutPath) const {
  if (Input.Metadata.Icc.empty() || !Imaging::ConvertToSRGBEnabled()) return Input.Image;
  Imaging::TImageFileFormat* handler = Imaging::FindHandlerForFileName(OutPath);
  if (!handler || (handler->MetadataKinds() & Imaging::mkIcc) != 0) return Input.Image;
  std::lock_guard<std::mutex> lock(Work.Lock);
  if (!Input.SRGBTried) {
    Input.SRGBTried = true;
    if (Imaging::DuplicateImage(Input.Image, Input.SRGBImage) &&
        !Imaging::ConvertImageToSRGB(Input.SRGBImage, Input.Metadata.Icc)) {
      // Palette and other colour layouts convert as 8- or 16-bit RGB (with
      // alpha when they have transparency); gray pictures keep their gray.
      Imaging::TImageFormatInfo info;
      Imaging::QueryFormatInfo(Input.SRGBImage.Format, info);
      const bool deep = !info.IsIndexed && info.ChannelCount > 0 && info.BytesPerPixel / info.ChannelCount > 1;
      const bool alpha = info.HasAlphaChannel || (info.IsIndexed && Imaging::PaletteAlphaInUse(Input.SRGBImage));
      const Imaging::TImageFormat rgb = deep ? (alpha ? Imaging::fmtA16R16G16B16 : Imaging::fmtR16G16B16)
                                             : (alpha ? Imaging::fmtA8R8G8B8 : Imaging::fmtR8G8B8);
      if (info.HasGrayChannel || info.IsFloatingPoint || info.IsSpecial ||
          !Imaging::ChangeImageFormat(Input.SRGBImage, rgb) ||
          !Imaging::ConvertImageToSRGB(Input.SRGBImage, Input.Metadata.Icc))
        Imaging::ReleaseImage(Input.SRGBImage);
    }
  }
  return Imaging::IsValidImage(Input.SRGBImage) ? Input.SRGBImage : Input.Image;
}

// The output of entry Entry of the format list for one supported file
// (nothing when the entry is not selected). The file's output folder is
// opened before its first output, so it exists even when every conversion
// then fails; the decoded image and the folder go when the file's last
// output is done. An input that is not a regular file with data gets no
// folder: it is refused from its status before anything is created or opened.
void TConversionJob::ConvertOutput(TFileWork& Work, const TFormatList& Formats, size_t Entry, int RootFd,
                                   const std::string& Root, TPendingOutput& Pending) const {
  {
    std::lock_guard<std::mutex> lock(Work.Lock);
    if (!Work.FolderOpened) {
      Work.FolderOpened = true;
      Work.Folder.Path = Root + Work.FolderName + "/";
      Work.Input = std::make_unique<TLoadedInput>();
      bool anySelected = false;
      for (const TFormatEntry& entry : Formats) anySelected = anySelected || entry.Selected();
      if (anySelected) {
        try {
          CheckInputFile(Work.Path);
        } catch (const std::exception&) {
          Work.Refused = std::current_exception();
        }
      }
      if (anySelected && !Work.Refused) {
        try {
          if (RootFd < 0) throw Imaging::Exception(FRootError);
          Work.Folder.Fd = OpenFolderChain(RootFd, Work.FolderName, Root).Release();
        } catch (const std::exception& e) {
          Work.Folder.Error = e.what();
        }
      }
    }
  }
  if (Formats[Entry].Selected()) {
    size_t selected = 0;
    for (const TFormatEntry& entry : Formats) selected += entry.Selected() ? 1 : 0;
    ConvertOneFormat(Work, Work.Outputs[Entry], Formats[Entry].Ext, selected == 1, Pending);
  }
  // A written file that waits to be named keeps its folder open.
  if (Pending.File) return;
  std::lock_guard<std::mutex> lock(Work.Lock);
  if (--Work.OutputsLeft == 0) Work.ReleaseFile();
}

// Ends an output that ConvertOutput left pending: the file is flushed and
// named, and the output counts as written or gets its message, as if that
// had been done at once.
void TConversionJob::CompleteOutput(TFileWork& Work, size_t Entry, TPendingOutput& Pending) const {
  using Imaging::FormatText;
  TOutputWork& output = Work.Outputs[Entry];
  try {
    struct stat st;
    if (::fstat(Pending.Written.Get(), &st) == 0) output.Bytes = int64_t(st.st_size);
    if (!CompletePendingOutput(Pending))
      throw Imaging::Exception(FormatText(Text(TextCannotSave).c_str(), {Pending.FileName}));
    ++output.Written;
    output.Milliseconds = ElapsedMilliseconds(output.Started);
  } catch (const std::exception& e) {
    output.Milliseconds = ElapsedMilliseconds(output.Started);
    if (!FCancelConversion.load()) {
      AddLine(output.Lines, FormatText(Text(TextException).c_str(), {std::string(e.what())}));
      output.Failures.push_back({Pending.FileName, e.what()});
      output.LastMessage = e.what();
      ++output.Exceptions;
    }
  }
  std::lock_guard<std::mutex> lock(Work.Lock);
  if (--Work.OutputsLeft == 0) Work.ReleaseFile();
}

void TConversionJob::TakeOver(TFileWork& Work) {
  using Imaging::FormatText;
  FLog.emplace_back();
  AddLogLine(FormatText(Text(TextProcessing).c_str(), {Work.FolderName}));
  for (const std::string& note : Work.LoadNotes) AddLogLine(note);
  for (TOutputWork& output : Work.Outputs) {
    for (std::string& line : output.Lines) FLog.push_back(std::move(line));
    for (TRunFailure& failure : output.Failures) FSummary.Failures.push_back(std::move(failure));
    FSummary.OutputsAttempted += output.Attempted;
    FSummary.OutputsWritten += output.Written;
    FSummary.OutputsSkipped += output.Skipped;
    FSummary.Exceptions += output.Exceptions;
  }
  ReportFile(Work);
  Work.Outputs.clear();
}

// The host's report of a file taken over: each output it tried, then the
// file.
void TConversionJob::ReportFile(TFileWork& Work) {
  TRunReport file;
  file.Kind = TRunReport::rkFile;
  file.Path = Work.Path;
  std::string name = ExtractFileName(Work.Path);
  size_t dot = name.find_last_of('.');
  file.Format = dot == std::string::npos ? std::string() : LowerCaseText(name.substr(dot + 1));
  if (!Work.WalkError.empty()) {
    file.Format.clear();
    file.Status = "unreadable";
    file.Message = Work.WalkError;
    FHost.Report(file);
    return;
  }
  if (!Work.Supported) {
    file.Status = "unsupported";
    file.Message = Imaging::FormatText(Text(TextNotSupported).c_str(), {Work.Path});
    FHost.Report(file);
    return;
  }
  bool failed = false, cancelled = false;
  for (TOutputWork& output : Work.Outputs) {
    if (output.Attempted == 0) continue;
    TRunReport r;
    r.Path = Work.Path;
    r.Output = output.OutPath;
    r.Format = output.Ext;
    r.Bytes = output.Bytes;
    r.Milliseconds = output.Milliseconds;
    if (output.Skipped) {
      r.Status = "skipped";
    } else if (output.Written) {
      r.Status = "written";
    } else if (output.Exceptions) {
      r.Status = "failed";
      r.Message = output.LastMessage;
      r.Bytes = 0;
      failed = true;
      if (file.Message.empty()) file.Message = r.Message;
    } else if (FCancelConversion.load()) {
      r.Status = "cancelled";
      r.Bytes = 0;
      cancelled = true;
    } else {
      // Not recognised or no writer, without an exception of its own.
      r.Status = "failed";
      r.Bytes = 0;
      failed = true;
    }
    file.Milliseconds += r.Milliseconds;
    FHost.Report(r);
  }
  struct stat st;
  if (::stat(Work.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) file.Bytes = int64_t(st.st_size);
  file.Status = failed ? "failed" : cancelled ? "cancelled" : "converted";
  FHost.Report(file);
}

// Flushes written outputs to the disk and names them on a thread of its
// own, in the order they come, so that whoever converts goes on while the
// disk catches up. An output is named only when its data is on the disk, so
// after a crash a name holds the whole file or is not there. Outputs that
// are handed over while a flush is under way wait for it and are then
// flushed together: one flush of their file system (syncfs) serves them
// all, where a flush of each file would wait for the disk once per file. A
// lone output is flushed by itself (fsync), which does not wait for what
// other programs left unwritten. Done is called (on the flusher thread)
// when an output is complete, with the tag it came with.
class TConversionJob::TFlusher {
public:
  TFlusher(const TConversionJob& Job, std::function<void(size_t)> Done) : FJob(Job), FDone(std::move(Done)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TFlusher() { Finish(); }
  TFlusher(const TFlusher&) = delete;
  TFlusher& operator=(const TFlusher&) = delete;

  // Hands over output Entry of Work, waiting while too many wait (each
  // keeps a descriptor open).
  void Add(TFileWork& Work, size_t Entry, std::unique_ptr<TPendingOutput> Output, size_t Tag) {
    std::unique_lock<std::mutex> lock(FMutex);
    FRoom.wait(lock, [this] { return FWaiting.size() < Limit; });
    FWaiting.push_back({&Work, Entry, Tag, std::move(Output)});
    ++FOpen;
    FWake.notify_one();
  }

  // Waits until every output handed over is complete.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(FMutex);
    FIdle.wait(lock, [this] { return FOpen == 0; });
  }

  // Completes what waits, then ends the thread.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FEnding = true;
      FWake.notify_all();
    }
    if (FThread.joinable()) FThread.join();
  }

private:
  static constexpr size_t Limit = 16;
  struct TItem {
    TFileWork* Work = nullptr;
    size_t Entry = 0, Tag = 0;
    std::unique_ptr<TPendingOutput> Output;
  };

  // Flushes the file systems of a group of outputs, once each; an output
  // whose file system could not be flushed is flushed by itself later.
  void FlushTogether(std::vector<TItem>& Batch) {
    std::vector<std::pair<dev_t, bool>> devices;
    for (TItem& item : Batch) {
      struct stat st;
      if (::fstat(item.Output->Written.Get(), &st) != 0) continue;
      auto known = std::find_if(devices.begin(), devices.end(), [&](const auto& D) { return D.first == st.st_dev; });
      if (known == devices.end()) {
        FJob.FDiskFlushes.fetch_add(1, std::memory_order_relaxed);
        devices.push_back({st.st_dev, ::syncfs(item.Output->Written.Get()) == 0});
        known = devices.end() - 1;
      }
      item.Output->Synced = known->second;
    }
  }

  void Run() {
    for (;;) {
      std::vector<TItem> batch;
      {
        std::unique_lock<std::mutex> lock(FMutex);
        FWake.wait(lock, [this] { return !FWaiting.empty() || FEnding; });
        if (FWaiting.empty()) return;
        for (TItem& item : FWaiting) batch.push_back(std::move(item));
        FWaiting.clear();
        FRoom.notify_all();
      }
      if (batch.size() > 1) {
        FlushTogether(batch);
      } else {
        FJob.FDiskFlushes.fetch_add(1, std::memory_order_relaxed);
      }
      for (TItem& item : batch) {
        try {
          FJob.CompleteOutput(*item.Work, item.Entry, *item.Output);
        } catch (...) {
          std::lock_guard<std::mutex> lock(item.Work->Lock);
          if (!item.Work->Failure) item.Work->Failure = std::current_exception();
        }
        if (FDone) FDone(item.Tag);
        std::lock_guard<std::mutex> lock(FMutex);
        if (--FOpen == 0) FIdle.notify_all();
      }
    }
  }

  const TConversionJob& FJob;
  std::function<void(size_t)> FDone;
  std::mutex FMutex;
  std::condition_variable FWake, FRoom, FIdle;
  std::vector<TItem> FWaiting;
  size_t FOpen = 0;  // handed over and not complete
  bool FEnding = false;
  std::thread FThread;
};

// The worker threads of a run with several workers. The run is cut into
// outputs (every entry of the format list for every supported file); the
// outputs of a file are taken in list order. A worker goes on with the file
// it has started, then starts the next file nobody has started, and only when
// every file is started helps with the outputs left of files under way. So
// many files are converted side by side, each decoded by the worker that
// writes it, and the outputs of the last files (or of a single file) are
// written on several cores at once; at most one file per worker is held in
// memory. The calling thread follows the files in list order and reports
// each one whole.
class TConversionJob::TWorkers {
public:
  TWorkers(TConversionJob& Job, std::vector<TFileWork>& Files, const TFormatList& Formats, int RootFd,
           const std::string& Root, int32_t Count)
      : FJob(Job), FFiles(Files), FFormats(Formats), FRootFd(RootFd), FRoot(Root) {
    const size_t entries = Formats.size();
    for (size_t i = 0; i < Files.size(); ++i) {
      FQueues.push_back({FUnits.size(), 0, 0});
      if (!Files[i].Supported) continue;
      FQueues.back().Count = entries;
      Files[i].OutputsLeft = int32_t(entries);
      for (size_t e = 0; e < entries; ++e) FUnits.push_back({i, e, usWaiting});
    }
    try {
      FFlusher = std::make_unique<TFlusher>(Job, [this](size_t Unit) {
        std::lock_guard<std::mutex> lock(FMutex);
        FUnits[Unit].State = usDone;
        FChanged.notify_all();
      });
      for (int32_t i = 0; i < Count; ++i) FThreads.emplace_back([this] { Run(); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~TWorkers() { Stop(); }
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // True when the run was cancelled before any output of file Index was
  // taken: the file loop ends there.
  bool LeaveBefore(size_t Index) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FJob.FCancelConversion.load()) return false;
    CloseQueue();
    const size_t first = FQueues[Index].First;
    return !FFiles[Index].Supported || FUnits[first].State == usSkipped;
  }

  // Waits for the outputs of file Index: Stepped is called once for every
  // entry of the format list passed in order (up to the first that a cancel
  // left out), Idle now and then while nothing happens.
  void Follow(size_t Index, const std::function<void()>& Stepped, const std::function<void()>& Idle) {
    const size_t first = FQueues[Index].First, count = FFormats.size();
    size_t reported = 0;
    for (;;) {
      size_t passed = reported;
      bool finished;
      {
        std::unique_lock<std::mutex> lock(FMutex);
        auto progress = [&] {
          passed = reported;
          while (passed < count && FUnits[first + passed].State == usDone) ++passed;
          finished = passed == count || FUnits[first + passed].State == usSkipped;
          return finished || passed > reported;
        };
        if (!FChanged.wait_for(lock, std::chrono::milliseconds(100), progress)) {
          if (FJob.FCancelConversion.load()) CloseQueue();
          lock.unlock();
          Idle();
          continue;
        }
      }
      for (; reported < passed; ++reported) Stepped();
      if (finished) return;
    }
  }

private:
  enum TUnitState { usWaiting, usTaken, usDone, usSkipped };
  struct TUnit {
    size_t File;
    size_t Entry;
    TUnitState State;
  };
  // The outputs of one file in FUnits, and the next one nobody has taken.
  struct TQueue {
    size_t First;
    size_t Count;
    size_t Next;
  };

  // The next output for a worker whose file is Current (none: FUnits.size());
  // false when there is none left. Called with the lock held.
  bool Take(size_t& Current, size_t& Unit) {
    auto from = [&](size_t File) {
      TQueue& q = FQueues[File];
      if (q.Next >= q.Count) return false;
      Current = File;
      Unit = q.First + q.Next++;
      FUnits[Unit].State = usTaken;
      return true;
    };
    if (Current < FQueues.size() && from(Current)) return true;
    for (; FNextFile < FQueues.size(); ++FNextFile)
      if (from(FNextFile)) return ++FNextFile, true;
    for (; FOpenFrom < FQueues.size(); ++FOpenFrom)
      if (from(FOpenFrom)) return true;
    return false;
  }

  // After a cancel no output is started any more; the ones nobody has
  // taken are left out. Called with the lock held.
  void CloseQueue() {
    if (FClosed) return;
    FClosed = true;
    for (TQueue& q : FQueues) {
      for (; q.Next < q.Count; ++q.Next) {
        TUnit& unit = FUnits[q.First + q.Next];
        unit.State = usSkipped;
        TFileWork& work = FFiles[unit.File];
        std::lock_guard<std::mutex> fileLock(work.Lock);
        if (--work.OutputsLeft == 0) work.ReleaseFile();
      }
    }
    FChanged.notify_all();
  }

  // A worker: converts outputs one after another. A written file is handed
  // to the flusher, and the output is done when it is named.
  void Run() {
    TJobIOScope io(&FJob.FCancelConversion);
    // A worker holds its core while it converts; a codec borrows the cores
    // of workers that have nothing left to do.
    Imaging::TBusyCore core;
    size_t current = FQueues.size();
    for (;;) {
      size_t u;
      {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FJob.FCancelConversion.load()) CloseQueue();
        if (!Take(current, u)) return;
      }
      TFileWork& work = FFiles[FUnits[u].File];
      auto pending = std::make_unique<TPendingOutput>();
      try {
        FJob.ConvertOutput(work, FFormats, FUnits[u].Entry, FRootFd, FRoot, *pending);
      } catch (...) {
        std::lock_guard<std::mutex> lock(work.Lock);
        if (!work.Failure) work.Failure = std::current_exception();
      }
      if (pending->File) {
        FFlusher->Add(work, FUnits[u].Entry, std::move(pending), u);
        continue;
      }
      std::lock_guard<std::mutex> lock(FMutex);
      FUnits[u].State = usDone;
      FChanged.notify_all();
    }
  }

  // Lets the workers finish: after a normal run they have nothing left;
  // when the run ends by an exception, outputs under way are cancelled.
  void Stop() {
    bool pending;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      pending = std::any_of(FUnits.begin(), FUnits.end(), [](const TUnit& U) { return U.State == usTaken; });
      if (pending) FJob.RequestCancel();
      CloseQueue();
    }
    for (std::thread& t : FThreads) t.join();
    FThreads.clear();
    // Files already written are still flushed and named.
    if (FFlusher) FFlusher->Finish();
  }

  TConversionJob& FJob;
  std::vector<TFileWork>& FFiles;
  const TFormatList& FFormats;
  int FRootFd;
  const std::string& FRoot;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TUnit> FUnits;
  std::vector<TQueue> FQueues;  // per file of the list
  size_t FNextFile = 0;         // files from here on are not started
  size_t FOpenFrom = 0;         // files before this have no output left
  bool FClosed = false;
  std::vector<std::thread> FThreads;
  std::unique_ptr<TFlusher> FFlusher;
};

namespace {

// A list given at once.
class TListSource : public IFileSource {
public:
  explicit TListSource(const std::vector<std::string>& Paths) : FPaths(Paths) {}
  bool Next(std::string& Path) override {
    if (FNext >= FPaths.size()) return false;
    Path = FPaths[FNext++];
    return true;
  }

private:
  const std::vector<std::string>& FPaths;
  size_t FNext = 0;
};

// "Vorelle.log" with 2 gives "Vorelle (2).log".
std::string NumberedName(const std::string& Name, int N) {
  if (N <= 1) return Name;
  size_t dot = Name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return Name + " (" + std::to_string(N) + ")";
  return Name.substr(0, dot) + " (" + std::to_string(N) + ")" + Name.substr(dot);
}

}  // namespace

// The paths of a source, with every folder among them walked when the run
// converts folders: hidden names are passed over, links to folders are not
// followed, no folder is read twice, and the files of a folder come sorted
// by their paths byte by byte (a folder's files sort as "name/...").
class TConversionJob::TInputWalker {
public:
  struct TEntry {
    std::string Path;
    std::string FolderName;  // under a walked folder: "folder/sub/name"; else empty
    std::string Error;       // a folder that could not be read
  };

  // CannotRead: the (translated) pattern of a folder that cannot be read.
  TInputWalker(IFileSource& Source, bool Recursive, std::function<std::string(const std::string&)> Unique,
               std::string CannotRead)
      : FSource(Source), FRecursive(Recursive), FUnique(std::move(Unique)), FCannotRead(std::move(CannotRead)) {}

  // The next entry; false at the end.
  bool Next(TEntry& Entry) {
    for (;;) {
      if (!FStack.empty()) {
        TLevel& level = FStack.back();
        if (level.Next >= level.Names.size()) {
          FStack.pop_back();
          continue;
        }
        const auto& [name, isFolder] = level.Names[level.Next++];
        std::string path = level.Path + "/" + name;
        std::string rel = level.Rel + "/" + name;
        if (isFolder) {
          if (Enter(path, rel, true, Entry)) continue;
          return true;
        }
        Entry = {std::move(path), std::move(rel), {}};
        return true;
      }
      std::string path;
      if (!FSource.Next(path)) return false;
      if (path.empty()) continue;
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!FRecursive) continue;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string name = ExtractFileName(path);
        if (name.empty() || name == "." || name == "..") name = "/";
        if (Enter(path, FUnique(name), false, Entry)) continue;
        return true;
      }
      Entry = {std::move(path), {}, {}};
      return true;
    }
  }
  // True after a folder was read since the last call.
  bool TakeFolderRead() { return std::exchange(FFolderRead, false); }

private:
  struct TLevel {
    std::string Path, Rel;
    std::vector<std::pair<std::string, bool>> Names;  // with "is a folder"
    size_t Next = 0;
  };

  // Reads the folder Path: true when its entries are on the stack (or it
  // was read before), false with Entry set to the reason it cannot be read.
  bool Enter(const std::string& Path, const std::string& Rel, bool Nested, TEntry& Entry) {
    FFolderRead = true;
    auto failed = [&](int Error) {
      Entry = {Path, Rel, Imaging::FormatText(FCannotRead.c_str(), {Path, SystemError(Error)})};
      return false;
    };
    int fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (Nested ? O_NOFOLLOW : 0));
    if (fd < 0) return failed(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return failed(e);
    }
    if (!FVisited.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)}).second) {
      ::close(fd);
      return true;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return failed(e);
    }
    TLevel level{Path, Rel, {}, 0};
    for (;;) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) {
          int e = errno;
          ::closedir(dir);
          return failed(e);
        }
        break;
      }
      std::string name = d->d_name;
      if (name.empty() || name[0] == '.') continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est;
        if (::fstatat(::dirfd(dir), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : S_ISLNK(est.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        level.Names.emplace_back(std::move(name), true);
      } else if ((type == DT_REG || type == DT_LNK) && Imaging::IsSupportedFileName(name)) {
        // A link counts when it leads to a file; a link to a folder is
        // not followed.
        struct stat est;
        if (type == DT_LNK && (::fstatat(::dirfd(dir), name.c_str(), &est, 0) != 0 || !S_ISREG(est.st_mode))) continue;
        level.Names.emplace_back(std::move(name), false);
      }
    }
    ::closedir(dir);
    std::sort(level.Names.begin(), level.Names.end(), [](const auto& A, const auto& B) {
      // Byte order of the full paths: a folder's files follow "name/".
      std::string_view a = A.first, b = B.first;
      size_t n = std::min(a.size(), b.size());
      int c = std::memcmp(a.data(), b.data(), n);
      if (c != 0) return c < 0;
      auto tail = [](std::string_view S, bool Folder, size_t At) -> int {
        return At < S.size() ? int(static_cast<unsigned char>(S[At])) : Folder ? int('/') : -1;
      };
      return tail(a, A.second, n) < tail(b, B.second, n);
    });
    FStack.push_back(std::move(level));
    return true;
  }

  IFileSource& FSource;
  bool FRecursive;
  std::function<std::string(const std::string&)> FUnique;
  std::string FCannotRead;
  std::vector<TLevel> FStack;
  std::set<std::pair<uint64_t, uint64_t>> FVisited;
  bool FFolderRead = false;
};

// The run log on the disk. Its name is taken when the run starts and held
// under an exclusive lock until the run has written it, so runs writing
// into one folder at the same time each get a log of their own: the first
// name that no other run holds, "Vorelle.log", "Vorelle (2).log" and so
// on. The lines go to a new unnamed file as the run goes, which gets the
// name when the run ends: a log is there whole or not at all.
class TConversionJob::TLogFile {
public:
  TLogFile(int DirFd, const std::string& Folder, const std::string& Name) : FDir(DirFd) {
    for (int n = 1, tries = 0; n < 10000 && tries < 100000; ++tries) {
      const std::string name = NumberedName(Name, n);
      FFileName = Folder + name;
      bool created = false;
      int fd = ::openat(FDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        fd = ::openat(FDir, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;  // another run made it just now
        created = fd >= 0;
      } else if (fd < 0 && errno == ELOOP) {
        // A link of the user's: its file holds the lock.
        fd = ::openat(FDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          ++n;
          continue;
        }
      }
      if (fd < 0) Fail(errno);
      TDescriptor lock(fd);
      struct stat held, named;
      if (::fstat(fd, &held) != 0) Fail(errno);
      // Something else in the log's place is not passed over: the log
      // cannot be written, as when a run replaces it at its end.
      if (!S_ISREG(held.st_mode)) Fail(S_ISDIR(held.st_mode) ? EISDIR : EEXIST);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) Fail(errno);
        ++n;  // in use by another run
        continue;
      }
      // The name must still be that file (a run ending renames its log over it).
      if (::fstatat(FDir, name.c_str(), &named, 0) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        continue;
      FLock = std::move(lock);
      FName = name;
      FCreated = created;
      FHeld = held;
      break;
    }
    if (!FLock.Valid()) Fail(EEXIST);
    try {
      FFile = std::make_unique<TNewFile>(FDir, FFileName);
    } catch (...) {
      Abandon();
      throw;
    }
  }
  ~TLogFile() { Abandon(); }
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  const std::string& FileName() const { return FFileName; }

  // Adds Lines[From...] (each ended by CR LF); a failure is given by Finish.
  void Append(const std::vector<std::string>& Lines, size_t From) {
    if (FError || !FFile) return;
    std::string text;
    for (size_t i = From; i < Lines.size(); ++i) {
      text += Lines[i];
      text += "\r\n";
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(FFile->Descriptor(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        FError = n < 0 ? errno : EIO;
        return;
      }
      p += n;
      left -= size_t(n);
    }
  }

  // Flushes the log to the disk and names it, then lets the name go.
  void Finish() {
    if (FError) Fail(FError, "Cannot write file \"%s\". %s");
    if (::fsync(FFile->Descriptor()) != 0 && errno != EINVAL) Fail(errno, "Cannot write file \"%s\". %s");
    FFile->Publish(FName, FFile->Descriptor());
    FFile.reset();
    FCreated = false;
    FLock.Reset();
  }

private:
  [[noreturn]] void Fail(int Error, const char* Pattern = "Cannot create file \"%s\". %s") {
    throw Imaging::Exception(Imaging::FormatText(Pattern, {FFileName, SystemError(Error)}));
  }
  // A log that is not written leaves no empty file of its own behind.
  void Abandon() {
    FFile.reset();
    if (FCreated && FLock.Valid()) {
      struct stat named;
      if (::fstatat(FDir, FName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == FHeld.st_dev &&
          named.st_ino == FHeld.st_ino)
        ::unlinkat(FDir, FName.c_str(), 0);
    }
    FCreated = false;
    FLock.Reset();
  }

  int FDir;
  std::string FName, FFileName;
  TDescriptor FLock;
  bool FCreated = false;
  struct stat FHeld {};
  std::unique_ptr<TNewFile> FFile;
  int FError = 0;
};

// What the batches of one run share.
struct TConversionJob::TRunContext {
  const TFormatList* Formats = nullptr;
  int RootFd = -1;
  std::string Root;
  TLogFile* Log = nullptr;
  size_t LogWritten = 0;  // lines of FLog already in the log file
};

void TConversionJob::ConvertFiles(const std::vector<std::string>& FilesToProcess) {
  TListSource source(FilesToProcess);
  ConvertFiles(source);
}

// Converts one batch of files in list order; false when the run was
// cancelled before its end.
bool TConversionJob::RunBatch(TRunContext& Run, std::vector<TFileWork>& Files) {
  using Imaging::FormatText;
  const TFormatList& formats = *Run.Formats;
  size_t supported = 0;
  for (const TFileWork& work : Files) supported += work.Supported ? 1 : 0;
  // Several workers write the outputs on threads of their own; a single
  // one is the calling thread, with a flusher beside it.
  std::unique_ptr<TWorkers> workers;
  std::unique_ptr<TFlusher> flusher;
  if (FWorkerCount > 1 && supported > 0 && !formats.empty())
    workers = std::make_unique<TWorkers>(*this, Files, formats, Run.RootFd, Run.Root, FWorkerCount);
  else if (supported > 0 && !formats.empty())
    flusher = std::make_unique<TFlusher>(*this, nullptr);
  auto stepFormats = [this] {
    FHost.StepProgress(TProgressBar::pbFormats);
    FHost.ProcessMessages();
  };
  for (size_t i = 0; i < Files.size(); ++i) {
    TFileWork& work = Files[i];
    if (workers ? workers->LeaveBefore(i) : FCancelConversion.load()) return false;
    if (!work.WalkError.empty()) {
      // A folder of the walk that could not be read: said where it was met.
      FLog.emplace_back();
      AddLogLine(work.WalkError);
      FSummary.Failures.push_back({work.Path, work.WalkError});
      ++FSummary.UnreadFolders;
      ReportFile(work);
      continue;
    }
    FHost.StepProgress(TProgressBar::pbImages);
    FHost.ShowCurrentFile(work.Path);
    FHost.ProcessMessages();
    if (!work.Supported) {
      FLog.emplace_back();
      AddLogLine(FormatText(Text(TextNotSupported).c_str(), {work.Path}));
      FSummary.Failures.push_back({work.Path, FormatText(Text(TextNotSupported).c_str(), {work.Path})});
      ++FSummary.UnsupportedFiles;
      ReportFile(work);
      continue;
    }
    // The formats bar starts over for every file.
    FHost.SetProgressPosition(TProgressBar::pbFormats, 0);
    if (workers) {
      workers->Follow(i, stepFormats, [this] { FHost.ProcessMessages(); });
    } else {
      work.OutputsLeft = int32_t(formats.size());
      for (size_t e = 0; e < formats.size(); ++e) {
        if (FCancelConversion.load()) break;
        auto pending = std::make_unique<TPendingOutput>();
        ConvertOutput(work, formats, e, Run.RootFd, Run.Root, *pending);
        if (pending->File) flusher->Add(work, e, std::move(pending), e);
        stepFormats();
      }
      // The file is reported when its outputs are named.
      flusher->WaitIdle();
      work.ReleaseFile();
    }
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(work.Lock);
      failure = work.Failure;
    }
    if (failure) std::rethrow_exception(failure);
    TakeOver(work);
    ++FConvertedImages;
  }
  return !FCancelConversion.load();
}

void TConversionJob::ConvertFiles(IFileSource& Source) {
  using Imaging::FormatText;
  std::unique_ptr<TOptions> options;
  std::unique_ptr<TLogFile> logFile;
  FSummary = TConversionSummary();
  FDiskFlushes.store(0);
  try {
    // 1. Preparation.
    FLog.clear();
    FHost.SetCursor(TCursorShape::crHourGlass);
    options = FHost.CreateRunOptions();
    options->ApplyOutputSettings();
    FHost.AcceptDrops(false);
    FHost.BringToFront();
    FHost.ShowRunning(true);
    FConvertedImages = 0;
    FCancelConversion.store(false);
    FConversionRunning = true;
    FInputIdSet.clear();
    FSkipExisting = options->SkipExisting();
    const TFormatList& formats = options->ImgFormats();
    // Loads and saves of the run go through the job's I/O, where Cancel
    // reaches them.
    TJobIOScope io(&FCancelConversion);

    // 2. Progress bars (the files bar counts the files as they are found).
    FHost.SetProgressStep(TProgressBar::pbImages, 1);
    FHost.SetProgressStep(TProgressBar::pbFormats, 1);
    // Two inputs of one name in one run get folders of their own: "x.png",
    // "x.png (2)". Only a hash of each name is kept.
    std::unordered_set<uint64_t> usedFolders;
    auto unique = [&usedFolders](const std::string& Name) {
      std::string folder = Name;
      for (int n = 2; !usedFolders.insert(std::hash<std::string>()(folder)).second; ++n)
        folder = Name + " (" + std::to_string(n) + ")";
      return folder;
    };
    TInputWalker walker(Source, options->ConvertFolders(), unique, Text(TextCannotReadFolder));
    int32_t found = 0;
    std::vector<TInputWalker::TEntry> pendingEntries;
    bool walkEnded = false;
    // Takes the next entries of the walk: with streaming a few hundred,
    // else all of them. The count of files found reaches the bar as the walk
    // goes, and Cancel ends the walk.
    auto fill = [&] {
      const size_t limit = FStreaming ? size_t(256) : SIZE_MAX;
      int32_t shown = -1;
      while (!walkEnded && pendingEntries.size() < limit) {
        TInputWalker::TEntry entry;
        if (!walker.Next(entry)) {
          walkEnded = true;
          break;
        }
        if (entry.Error.empty()) ++found;
        pendingEntries.push_back(std::move(entry));
        if (walker.TakeFolderRead() && found != shown) {
          FHost.SetProgressMax(TProgressBar::pbImages, shown = found);
          FHost.ProcessMessages();
          if (FCancelConversion.load()) break;
        }
      }
      FHost.SetProgressMax(TProgressBar::pbImages, found);
    };
    FHost.SetProgressMax(TProgressBar::pbFormats, int32_t(formats.size()));

    // 3. Output root, walked from the output folder without following links
    // of other users.
    std::string outputDir = IncludeTrailingDelimiter(options->OutputDir());
    std::string rootName = TranslateFileName(FTranslator, TextConvertedImages);
    std::string root = IncludeTrailingDelimiter(outputDir + rootName);
    FSummary.OutputRoot = root;
    TDescriptor rootFd;
    FRootError.clear();
    try {
      TDescriptor parent = OpenFolderPath(options->OutputDir());
      rootFd = OpenSubfolder(parent.Get(), rootName, root.substr(0, root.size() - 1));
    } catch (const std::exception& e) {
      FRootError = e.what();
    }
    FHost.ProcessMessages();

    // The log's name is taken now, before any file, so that another run at
    // the same time takes another one.
    std::string logError;
    std::string logFileName;
    TDescriptor logFolder;
    if (options->CreateLog()) {
      std::string logName = TranslateFileName(FTranslator, TextLogFileName);
      int logDir = rootFd.Get();
      std::string logDirPath = root;
      if (!FLogFileOption.empty()) {
        logName = ExtractFileName(FLogFileOption);
        logDirPath = IncludeTrailingDelimiter(ExtractFolder(FLogFileOption));
        logFileName = FLogFileOption;
      } else {
        logFileName = root + logName;
      }
      try {
        if (!FLogFileOption.empty()) {
          logFolder = OpenFolderPath(ExtractFolder(FLogFileOption));
          logDir = logFolder.Get();
        }
        if (logDir < 0) throw Imaging::Exception(FRootError);
        logFile = std::make_unique<TLogFile>(logDir, logDirPath, logName);
        logFileName = logFile->FileName();
      } catch (const std::exception& e) {
        logError = e.what();
      }
    }

    // The files: the first of them (with streaming), or all.
    fill();

    // 4. Log header.
    std::string title = Text(TextLogTitle);
    std::string rule(Utf16Length(title), '=');
    AddLogLine(rule);
    AddLogLine(title);
    AddLogLine(rule);
    if (!options->StoredOutputDir().empty()) {
      FLog.emplace_back();
      AddLogLine(FormatText(Text(TextOutputDirMissing).c_str(), {options->StoredOutputDir(), options->OutputDir()}));
    }

    // 5. The files, a batch at a time. Which are supported and the folder
    // of each are known before any of the batch is converted.
    TRunContext run;
    run.Formats = &formats;
    run.RootFd = rootFd.Get();
    run.Root = root;
    run.Log = logFile.get();
    auto flushLog = [&] {
      if (!logFile) return;
      logFile->Append(FLog, run.LogWritten);
      run.LogWritten = FLog.size();
      if (FStreaming) {
        FLog.clear();
        run.LogWritten = 0;
      }
    };
    while (!pendingEntries.empty() && !FCancelConversion.load()) {
      std::vector<TFileWork> files(pendingEntries.size());
      for (size_t i = 0; i < files.size(); ++i) {
        TInputWalker::TEntry& entry = pendingEntries[i];
        TFileWork& work = files[i];
        work.Path = std::move(entry.Path);
        work.WalkError = std::move(entry.Error);
        if (!work.WalkError.empty()) continue;
        std::pair<uint64_t, uint64_t> id;
        if (FileIdentity(work.Path, id)) FInputIdSet.insert(id);
        work.Supported = Imaging::IsSupportedFileName(work.Path);
        if (!work.Supported) continue;
        work.Outputs.resize(formats.size());
        work.FolderName = entry.FolderName.empty() ? unique(ExtractFileName(work.Path)) : entry.FolderName;
      }
      pendingEntries.clear();
      if (!RunBatch(run, files)) break;
      files.clear();
      flushLog();
      if (!FCancelConversion.load()) fill();
    }
    FSummary.DiskFlushes = FDiskFlushes.load();
    FSummary.ConvertedImages = FConvertedImages;
    bool cancelled = FCancelConversion.load();
    FSummary.Cancelled = cancelled;
    if (cancelled) {
      FLog.emplace_back();
      AddLogLine(Text(TextRunCancelled));
    }

    // 7. The output folder.
    if (options->OpenOutDir() && !cancelled) FHost.ShellOpen(root);

    // 8. Closing lines and actions.
    FLog.emplace_back();
    AddLogLine(FormatText(Text(TextEndOfTask).c_str(), {FConvertedImages}));
    if (options->CreateLog()) {
      FSummary.LogFileName = logFileName;
      try {
        if (!logFile) throw Imaging::Exception(logError);
        flushLog();
        logFile->Finish();
      } catch (const std::exception& e) {
        logFile.reset();
        std::string cause = e.what();
        std::string prefix = Imaging::FormatText("Cannot create file \"%s\". ", {logFileName});
        if (cause.rfind(prefix, 0) == 0) cause.erase(0, prefix.size());
        FSummary.LogError = Imaging::FormatText(Text(TextCannotWriteLog).c_str(), {logFileName, cause});
        throw std::runtime_error(FSummary.LogError);
      }
      logFile.reset();
      FSummary.LogWritten = true;
      if (options->LaunchLog() && !cancelled) FHost.ShellOpen(logFileName);
    }
    if (cancelled) FHost.Inform(Text(TextCancelled));
    if (!cancelled && options->CloseAtEnd()) {
      FConversionRunning = false;
      FHost.CloseWindow();
    }
  } catch (...) {
    logFile.reset();
    FSummary.ConvertedImages = FConvertedImages;
    options.reset();
    Restore();
    throw;
  }
  // 9. Restoration.
  options.reset();
  Restore();
}

void TConversionJob::Restore() {
  // The imaging core keeps released pixel memory for the next image; the
  // window may wait long for the next drop, so it goes back now.
  Imaging::TrimMemory();
  FHost.SetCursor(TCursorShape::crDefault);
  FCancelConversion.store(false);
  FConversionRunning = false;
  FHost.ShowRunning(false);
  FHost.SetProgressPosition(TProgressBar::pbImages, 0);
  FHost.SetProgressPosition(TProgressBar::pbFormats, 0);
  FHost.AcceptDrops(true);
}

}  // namespace Vorelle
