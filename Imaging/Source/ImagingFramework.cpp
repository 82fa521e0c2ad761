// The file format framework: handler base class, registry, content detection,
// load and save sequences, and the numbered option table.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdio>

#include "Imaging.h"
#include "ImagingFormats.h"

namespace Imaging {

// ---------------------------------------------------------------------------
// Registry and option table state
// ---------------------------------------------------------------------------

namespace {

using THandlerList = std::vector<std::unique_ptr<TImageFileFormat>>;

// Created by the first AddFileFormatHandler and deleted by FreeImaging, which destroys every
// handler with it. Lookups by extension or by file name walk it from the last entry back, so a
// handler registered later wins; content detection walks it from the first entry.
THandlerList* HandlerRegistry = nullptr;
// Slot Id holds the address of the variable behind option Id, or null when nothing is registered
// there. EnsureOptionTable creates it with 256 null slots, and RegisterOptionVariable grows it.
std::vector<int32_t*>* OptionTable = nullptr;
TOptionStack* TheOptionStack = nullptr;
// Stops InitImaging from running a second time. FreeImaging clears it, so a later InitImaging
// registers everything again.
bool ImagingInitialized = false;

// The core's own options.
int32_t ColorReductionMaskValue = 255;
// 0 means no override. A non-zero value is a format that FinishRead applies after a load (and
// SaveOverrideFormatValue one that MakeCompatible applies before a save). Either being non-zero
// also makes TRowConversion::Prepare refuse the row path.
int32_t LoadOverrideFormatValue = 0;
int32_t SaveOverrideFormatValue = 0;
int32_t SamplingFilterValue = 1;
// Zero or less switches the limit in CheckPixelLimit off.
int32_t MaxPixelsValue = DefaultMaxPixels;
int32_t DitheringValue = dmNone;
int32_t ResizeModeValue = rmNone;
int32_t ResizeWidthValue = 1600;
int32_t ResizeHeightValue = 1200;
int32_t ResizePercentValue = 50;
// Read as a flag (non-zero is true) wherever it reaches ResizeTargetSize, so the default of -1
// means no enlarging.
int32_t ResizeNoEnlargeValue = -1;
int32_t FlattenAlphaValue = 0;
// A 24-bit colour that FlattenImage blends transparent pixels onto; ClampOptionValue keeps only
// its low 24 bits.
int32_t BackgroundColorValue = 0xFFFFFF;

// Restores the dithering, resize and flattening options to the values their variables start with
// above. FreeImaging calls it.
void ResetOutputOptions() {
  DitheringValue = dmNone;
  ResizeModeValue = rmNone;
  ResizeWidthValue = 1600;
  ResizeHeightValue = 1200;
  ResizePercentValue = 50;
  ResizeNoEnlargeValue = -1;
  FlattenAlphaValue = 0;
  BackgroundColorValue = 0xFFFFFF;
}

// True when some pixel of the image may be less than opaque.
bool MayHaveTransparency(const TImageData& Image) {
  // The answer comes from the format, not from the pixels: a format with an alpha channel counts
  // even if every pixel is opaque. Among indexed formats only fmtIndex8 is checked, through its
  // palette. Format indexes the table unchecked, so every caller in this file tests IsValidImage
  // first.
  const TImageFormatInfo* info = FormatInfoTable[Image.Format];
  if (info->IsIndexed) return Image.Format == fmtIndex8 ? PaletteAlphaInUse(Image) : false;
  return info->HasAlphaChannel;
}

// Creates the table and the option stack together and on demand, so registering, setting options
// and pushing the stack all work before InitImaging.
void EnsureOptionTable() {
  if (!OptionTable) {
    OptionTable = new std::vector<int32_t*>(256, nullptr);
    TheOptionStack = new TOptionStack();
  }
}

// Each char is cast to unsigned char before std::toupper, because passing a negative char is
// undefined behaviour. Only single bytes are changed, so multibyte characters keep their case.
std::string UpperCase(const std::string& S) {
  std::string r = S;
  for (char& c : r) c = char(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Case-insensitive equality; the size test skips both upper-case copies when the lengths differ.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && UpperCase(A) == UpperCase(B);
}

// Only '/' separates directories here; a backslash stays part of the returned name.
std::string ExtractFileName(const std::string& Path) {
  size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Strips every byte up to and including the space (control characters too) from both ends; a
// string of blanks gives an empty string.
std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------

void InitImaging() {
  // The order matters: I/O functions, then handlers, then the format table, then the core's option
  // variables, and the metadata options last.
  if (ImagingInitialized) return;
  ImagingInitialized = true;
  InitIOFunctions();
  RegisterFileFormatHandlers();
  InitFormatInfoTable();
  // Each call ties an option Id to its variable, so that SetImagingOption, GetImagingOption and
  // the option stack reach it.
  RegisterOptionVariable(OptColorReductionMask, &ColorReductionMaskValue);
  RegisterOptionVariable(OptLoadOverrideFormat, &LoadOverrideFormatValue);
  RegisterOptionVariable(OptSaveOverrideFormat, &SaveOverrideFormatValue);
  RegisterOptionVariable(OptSamplingFilter, &SamplingFilterValue);
  RegisterOptionVariable(OptMaxPixels, &MaxPixelsValue);
  RegisterOptionVariable(OptDithering, &DitheringValue);
  RegisterOptionVariable(OptResizeMode, &ResizeModeValue);
  RegisterOptionVariable(OptResizeWidth, &ResizeWidthValue);
  RegisterOptionVariable(OptResizeHeight, &ResizeHeightValue);
  RegisterOptionVariable(OptResizePercent, &ResizePercentValue);
  RegisterOptionVariable(OptResizeNoEnlarge, &ResizeNoEnlargeValue);
  RegisterOptionVariable(OptFlattenAlpha, &FlattenAlphaValue);
  RegisterOptionVariable(OptBackgroundColor, &BackgroundColorValue);
  RegisterMetadataOptions();
}

// Everything InitImaging built is torn down, and every core option is set back to its starting
// value, so a later InitImaging begins as on first use. Levels saved on the option stack are lost
// with it.
void FreeImaging() {
  delete OptionTable;
  OptionTable = nullptr;
  delete TheOptionStack;
  TheOptionStack = nullptr;
  delete HandlerRegistry;
  HandlerRegistry = nullptr;
  ColorReductionMaskValue = 255;
  LoadOverrideFormatValue = 0;
  SaveOverrideFormatValue = 0;
  SamplingFilterValue = 1;
  MaxPixelsValue = DefaultMaxPixels;
  ResetOutputOptions();
  ResetMetadataOptions();
  ImagingInitialized = false;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

bool RegisterOptionVariable(int32_t Id, int32_t* Variable) {
  // The table is created even when the call then fails on a negative Id.
  IMAGING_ASSERT(Variable != nullptr);
  EnsureOptionTable();
  if (Id < 0) return false;
  // Grows the table to Id + 256 slots; for example Id 300 on a table of 256 slots gives 556, with
  // the new slots null. Registering an Id a second time replaces the earlier address.
  if (size_t(Id) >= OptionTable->size()) OptionTable->resize(size_t(Id) + 256, nullptr);
  (*OptionTable)[size_t(Id)] = Variable;
  return true;
}

// Forces a value into the range of its option. For example OptResizePercent 0 becomes 1 and 5000
// becomes 1000, OptBackgroundColor 0x12345678 becomes 0x345678, and an override that is not a
// valid format becomes 0 (no override). Ids not listed here, such as those of handlers or
// metadata, pass unchanged.
int32_t ClampOptionValue(int32_t Id, int32_t Value) {
  switch (Id) {
    case OptColorReductionMask:
      return std::clamp(Value, 0, 255);
    case OptLoadOverrideFormat:
    case OptSaveOverrideFormat:
      return IsFormatValid(TImageFormat(Value)) ? Value : 0;
    case OptSamplingFilter:
      return std::clamp(Value, 0, 9);
    case OptMaxPixels:
      return std::max(Value, 0);
    case OptDithering:
    case OptFlattenAlpha:
      return std::clamp(Value, 0, 1);
    case OptResizeMode:
      return std::clamp(Value, 0, 2);
    case OptResizeWidth:
    case OptResizeHeight:
      return std::clamp(Value, 1, 65535);
    case OptResizePercent:
      return std::clamp(Value, 1, 1000);
    case OptBackgroundColor:
      return Value & 0xFFFFFF;
    default:
      return Value;
  }
}

// False for an Id with no variable. The value is stored clamped, so GetImagingOption may return
// something other than what was set.
bool SetImagingOption(int32_t Id, int32_t Value) {
  if (!OptionTable || Id < 0 || size_t(Id) >= OptionTable->size() || !(*OptionTable)[size_t(Id)]) return false;
  *(*OptionTable)[size_t(Id)] = ClampOptionValue(Id, Value);
  return true;
}

// InvalidOptionValue is returned for any Id without a registered variable, including every Id
// before the table exists.
int32_t GetImagingOption(int32_t Id) {
  if (!OptionTable || Id < 0 || size_t(Id) >= OptionTable->size() || !(*OptionTable)[size_t(Id)])
    return InvalidOptionValue;
  return *(*OptionTable)[size_t(Id)];
}

// Saves one level holding the current value of every registered option at its Id, with 0 in empty
// slots. It fails without saving once the top level (StackSize - 1) is taken; a negative FPosition
// means the stack is empty, as Pop tests.
bool TOptionStack::Push() {
  if (FPosition >= StackSize - 1) return false;
  EnsureOptionTable();
  ++FPosition;
  TOptionValueArray& level = FStack[FPosition];
  // The level has one entry per slot the table has at this moment.
  level.assign(OptionTable->size(), 0);
  for (size_t i = 0; i < OptionTable->size(); ++i)
    if ((*OptionTable)[i]) level[i] = *(*OptionTable)[i];
  return true;
}

// Undoes the matching Push: the table takes the size it had then, and each slot that holds a
// variable now gets the value saved at that Id. False when nothing was pushed.
bool TOptionStack::Pop() {
  if (FPosition < 0) return false;
  EnsureOptionTable();
  TOptionValueArray& level = FStack[FPosition];
  OptionTable->resize(level.size(), nullptr);
  for (size_t i = 0; i < level.size(); ++i)
    if ((*OptionTable)[i]) *(*OptionTable)[i] = level[i];
  // The saved level is emptied to free its memory before the position drops.
  level.clear();
  --FPosition;
  return true;
}

// Creating the table here as well lets callers use the stack before anything is registered.
TOptionStack& OptionStack() {
  EnsureOptionTable();
  return *TheOptionStack;
}

int32_t ColorReductionMask() { return ColorReductionMaskValue; }
int32_t LoadOverrideFormat() { return LoadOverrideFormatValue; }
int32_t SaveOverrideFormat() { return SaveOverrideFormatValue; }
int32_t MaxPixels() { return MaxPixelsValue; }
int32_t SamplingFilter() { return SamplingFilterValue; }
int32_t DitherMethod() { return DitheringValue; }

// The target size comes from SourceWidth and SourceHeight (or from the image's own size when
// either is not positive) and the current resize options. False without touching the image when
// that size equals the image's size; otherwise the result of ResampleImage with the filter from
// OptSamplingFilter.
bool ApplyResizeOptions(TImageData& Image, int32_t SourceWidth, int32_t SourceHeight) {
  if (!IsValidImage(Image)) return false;
  if (SourceWidth <= 0 || SourceHeight <= 0) {
    SourceWidth = Image.Width;
    SourceHeight = Image.Height;
  }
  int32_t width = 0, height = 0;
  ResizeTargetSize(SourceWidth, SourceHeight, ResizeModeValue, ResizeWidthValue, ResizeHeightValue,
                   ResizePercentValue, ResizeNoEnlargeValue != 0, width, height);
  if (width == Image.Width && height == Image.Height) return false;
  return ResampleImage(Image, width, height, TSampleKernel(SamplingFilterValue));
}

namespace {
// Each thread has its own chain of nested scopes. The constructor pushes onto it and the
// destructor pops, so scopes must end in reverse order of creation, as objects on the stack do.
thread_local TResizeLoadScope* CurrentResizeLoad = nullptr;
}

TResizeLoadScope::TResizeLoadScope() : FOuter(CurrentResizeLoad) { CurrentResizeLoad = this; }
TResizeLoadScope::~TResizeLoadScope() { CurrentResizeLoad = FOuter; }
TResizeLoadScope* TResizeLoadScope::Current() { return CurrentResizeLoad; }

namespace {
thread_local TSourceFileScope* CurrentSourceFile = nullptr;
}

TSourceFileScope::TSourceFileScope(const std::string& Path, const TImageData& Image)
    : FPath(Path), FImage(Image), FOuter(CurrentSourceFile) {
  CurrentSourceFile = this;
}
TSourceFileScope::~TSourceFileScope() { CurrentSourceFile = FOuter; }

// Searches from the innermost scope outwards. A match needs the same non-null Bits plus equal
// width, height, format and size, so a shallow copy of the recorded image matches but a duplicate
// with pixels of its own does not. An empty string when nothing matches.
std::string TSourceFileScope::SourceFileOf(const TImageData& Image) {
  for (const TSourceFileScope* scope = CurrentSourceFile; scope; scope = scope->FOuter)
    if (scope->FImage.Bits && scope->FImage.Bits == Image.Bits && scope->FImage.Width == Image.Width &&
        scope->FImage.Height == Image.Height && scope->FImage.Format == Image.Format &&
        scope->FImage.Size == Image.Size)
      return scope->FPath;
  return std::string();
}

// True only when ResizeTargetSize gives a size that is no larger than the picture on either axis,
// that is, a shrink or no change that a loader can do while reading. For example a 4000 x 3000
// picture fitted into 1600 x 1200 gives 1600 x 1200 and true, while an enlargement gives false.
bool TResizeLoadScope::TargetSize(int32_t Width, int32_t Height, int32_t& FinalWidth, int32_t& FinalHeight) const {
  return ResizeTargetSize(Width, Height, ResizeModeValue, ResizeWidthValue, ResizeHeightValue, ResizePercentValue,
                          ResizeNoEnlargeValue != 0, FinalWidth, FinalHeight) &&
         FinalWidth <= Width && FinalHeight <= Height;
}

// No limit is applied when the limit is zero or less, and sizes that are not positive always pass.
// Example: with a limit of 100 and Height 7, limit / Height is 14; Width 14 (98 pixels) passes and
// Width 15 (105 pixels) raises.
void CheckPixelLimit(int64_t Width, int64_t Height) {
  const int64_t limit = MaxPixelsValue;
  // Width x Height > limit, without overflow.
  if (limit <= 0 || Width <= 0 || Height <= 0 || Width <= limit / Height) return;
  RaiseImagingError("The image has %d x %d pixels, more than the limit of %.0n pixels.", (long long)Width,
                    (long long)Height, (long long)limit);
}

// ---------------------------------------------------------------------------
// Name masks
// ---------------------------------------------------------------------------

// Wildcard match with one backtracking point (the last '*'), which accepts
// exactly the names the recursive definition accepts; '?' consumes one
// character, and once the name is used up, trailing '*' and '?' match nothing.
bool MatchFileNameMask(const std::string& FileName, const std::string& Mask) {
  // An empty mask accepts every name.
  if (Mask.empty()) return true;
  auto up = [](char c) { return char(std::toupper(static_cast<unsigned char>(c))); };
  size_t n = FileName.size(), m = Mask.size();
  size_t i = 0, j = 0;
  size_t starJ = std::string::npos, starI = 0;
  while (i < n) {
    // A run of stars counts as one. A mask ending in stars accepts whatever is left of the name;
    // otherwise the positions after the star are remembered for backtracking.
    if (j < m && Mask[j] == '*') {
      while (j < m && Mask[j] == '*') ++j;
      if (j == m) return true;
      starJ = j;
      starI = i;
      continue;
    }
    if (j < m && (Mask[j] == '?' || up(Mask[j]) == up(FileName[i]))) {
      ++i;
      ++j;
      continue;
    }
    // On a mismatch the last star takes one more character and matching starts again just after
    // it. Example: "a*c" against "abcbc" first matches "abc", runs out of mask with "bc" left,
    // backtracks twice and ends with the star taking "bcb".
    if (starJ != std::string::npos) {
      i = ++starI;
      j = starJ;
      continue;
    }
    return false;
  }
  while (j < m && (Mask[j] == '*' || Mask[j] == '?')) ++j;
  return j == m;
}

// ---------------------------------------------------------------------------
// TImageFileFormat
// ---------------------------------------------------------------------------

TImageFileFormat::TImageFileFormat() : FName("Unknown and unsupported format") {}

// Destruction goes through the virtual destructor when the registry's unique_ptr deletes a
// handler.
TImageFileFormat::~TImageFileFormat() = default;

TImageFormats TImageFileFormat::GetSupportedFormats() const { return FSupportedFormats; }

// The base handler cannot load; RaiseImagingError does not return, so handlers that load override
// this.
bool TImageFileFormat::ReadImages(THandle, TDynImageDataArray&, bool) {
  RaiseImagingError("Image Format \"%s\" does not support loading images.", FName);
}

bool TImageFileFormat::WriteImages(THandle, const TDynImageDataArray&, int32_t) {
  RaiseImagingError("Image Format \"%s\" does not support saving images.", FName);
}

// Converts in place to the format AcceptedFormatFor picks; fmtNone, which the base class always
// returns, leaves the image as it is.
void TImageFileFormat::ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) {
  const TImageFormat target = AcceptedFormatFor(Info);
  if (target != fmtNone) ChangeImageFormat(Image, target);
}

TImageFormat TImageFileFormat::AcceptedFormatFor(const TImageFormatInfo&) const { return fmtNone; }

// Accepted means the image's format is in the handler's set of supported formats.
bool TImageFileFormat::AcceptsImage(const TImageData& Image) const {
  return GetSupportedFormats().Contains(Image.Format);
}

// With these defaults the base handler never claims any content, and never reads or writes by
// rows.
bool TImageFileFormat::TestFormat(THandle) { return false; }

std::unique_ptr<TRowReader> TImageFileFormat::OpenRowReader(THandle) { return nullptr; }

bool TImageFileFormat::AcceptsRows(TImageFormat, bool) const { return false; }

bool TImageFileFormat::WriteRows(THandle, TRowReader&) { return false; }

void TImageFileFormat::CheckOptionsValidity() {}

// Example: "*.jpg, *.jpeg" gives the masks "*.jpg" and "*.jpeg" and the extensions "jpg" and
// "jpeg". Repeated separators yield empty items, and flush drops them.
void TImageFileFormat::SetMaskList(const std::string& Value) {
  FExtensions.clear();
  FMasks.clear();
  // Commas and blanks both separate items.
  std::string item;
  auto flush = [&]() {
    if (!item.empty()) FMasks.push_back(item);
    item.clear();
  };
  for (char c : Value) {
    if (c == ',' || c == ' ')
      flush();
    else
      item.push_back(c);
  }
  flush();
  for (std::string& mask : FMasks) {
    // Splitting covers only commas and spaces, so other blanks such as tabs are trimmed off here.
    mask = Trim(mask);
    size_t dot = mask.find_last_of('.');
    std::string ext = dot == std::string::npos ? std::string() : mask.substr(dot);
    // The leading dot is dropped unless it is all there is. A mask without a dot, a bare ".", or
    // ".*" (as in "*.*") therefore adds no extension.
    if (ext.size() > 1) ext.erase(0, 1);
    if (!ext.empty() && ext != "*" && ext != ".") FExtensions.push_back(ext);
  }
}

// Only the part after the last '/' is matched, against each mask in turn and ignoring case.
bool TImageFileFormat::TestFileName(const std::string& FileName) const {
  std::string name = ExtractFileName(FileName);
  for (const std::string& mask : FMasks)
    if (MatchFileNameMask(name, mask)) return true;
  return false;
}

// Returns a copy of the table's description of Format for AcceptedFormatFor and the conversions.
TImageFormatInfo TImageFileFormat::FormatInfoFor(TImageFormat Format) const {
  TImageFormatInfo info;
  QueryFormatInfo(Format, info);
  return info;
}

// The format the rows can be converted to as they are written, the same one MakeCompatible's
// conversion branch would choose. fmtNone when a save override is set, the image is invalid or
// already accepted, the handler names no target, or rows cannot convert to it.
TImageFormat TImageFileFormat::RowConversionFor(const TImageData& Image) const {
  if (SaveOverrideFormatValue != 0 || !IsValidImage(Image) || AcceptsImage(Image)) return fmtNone;
  const TImageFormat target = AcceptedFormatFor(FormatInfoFor(Image.Format));
  if (target == fmtNone || !CanConvertRows(Image.Format, target)) return fmtNone;
  // Transparent pixels bound for a format without alpha are flattened onto
  // the background first, which MakeCompatible does for the whole image.
  if (FlattenAlphaValue != 0 && !KeepsTransparency(target) && MayHaveTransparency(Image)) return fmtNone;
  return target;
}

// True when MakeCompatible would neither apply a save override nor flatten, so the image goes
// straight to the handler's own conversion.
bool TImageFileFormat::ConvertsDirectly(const TImageData& Image) const {
  return SaveOverrideFormatValue == 0 && IsValidImage(Image) && !(FlattenAlphaValue != 0 && MayHaveTransparency(Image));
}

// Releases whatever the array held beforehand. The third parameter is unused here.
bool TImageFileFormat::BeginRead(THandle Handle, TDynImageDataArray& Images, bool) {
  ReleaseImageArray(Images);
  return Handle != nullptr;
}

// The load override is applied only when every image loaded is valid; the result of each
// ChangeImageFormat is not checked.
bool TImageFileFormat::FinishRead(TDynImageDataArray& Images) {
  bool result = AreValidImages(Images);
  if (result && LoadOverrideFormatValue != 0)
    for (TImageData& image : Images) ChangeImageFormat(image, TImageFormat(LoadOverrideFormatValue));
  return result;
}

// Options are checked before anything else, even when the handler cannot save. A single-image
// handler clamps Index to one valid image. A multi-image handler writes all images (FFirstIdx to
// FLastIdx) for a negative Index and one image otherwise. Example with 3 images: Index -1 gives 0
// to 2, Index 5 becomes 0 and gives 0 to 0.
bool TImageFileFormat::BeginWrite(THandle, const TDynImageDataArray& Images, int32_t& Index) {
  CheckOptionsValidity();
  if (!FCanSave) return false;
  IMAGING_ASSERT(!Images.empty());
  int32_t count = int32_t(Images.size());
  if (!FIsMultiImageFormat) {
    if (Index < 0 || Index >= count) Index = 0;
    return IsValidImage(Images[size_t(Index)]);
  }
  if (Index >= count) Index = 0;
  if (Index < 0) {
    Index = 0;
    FFirstIdx = 0;
    FLastIdx = count - 1;
  } else {
    FFirstIdx = FLastIdx = Index;
  }
  for (int32_t i = FFirstIdx; i <= FLastIdx; ++i)
    if (!IsValidImage(Images[size_t(i)])) return false;
  return true;
}

namespace {

// Runs one load over an open-able source with the framework's wrapping: the
// handle is closed in every case and any failure becomes ErrorText chained
// with its cause. Partly loaded images are released on failure.
template <typename TOpen, typename TNotValid, typename TOnError>
bool RunLoad(TImageFileFormat& Handler, TDynImageDataArray& Images, TOpen Open, TNotValid NotValid,
             TOnError OnError, const std::function<bool(THandle)>& Body) {
  // The I/O table must have been chosen (UseFileIO and the like) before this call, because it is
  // read here.
  TIOFunctions io = CurrentIOTable();
  THandle handle = nullptr;
  try {
    handle = Open(io);
    // A content test that fails raises inside the try, so it too ends in OnError's message.
    if (!Handler.TestFormat(handle)) NotValid();
    bool result = Body(handle);
    // The handle is cleared before Close, so a throw from Close does not lead the catch to close
    // it a second time.
    THandle h = handle;
    handle = nullptr;
    io.Close(h);
    return result;
  } catch (...) {
    if (handle) io.Close(handle);
    ReleaseImageArray(Images);
    OnError();
    throw;  // not reached: OnError raises
  }
}

}  // namespace

// False, without raising, when the handler cannot load. Otherwise BeginRead, ReadImages and
// FinishRead run in that order and stop at the first false.
bool TImageFileFormat::LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (!FCanLoad) return false;
  UseFileIO();
  return RunLoad(
      *this, Images, [&](const TIOFunctions& io) { return io.OpenRead(FileName.c_str()); },
      [&] { RaiseImagingError("File \"%s\" is not valid image in \"%s\" format.", FileName, FName); },
      [&] {
        RaiseImagingError("Error while loading images from file \"%s\" (file format: %s).", FileName,
                          FExtensions.empty() ? std::string() : FExtensions[0]);
      },
      [&](THandle h) {
        bool result = BeginRead(h, Images, OnlyFirstLevel) && ReadImages(h, Images, OnlyFirstLevel);
        return result && FinishRead(Images);
      });
}

bool TImageFileFormat::LoadFromStream(TStream* Stream, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  IMAGING_ASSERT(Stream != nullptr);
  if (!FCanLoad) return false;
  // The entry position is kept so that a failed load leaves the stream where it was (the first
  // step of OnError below).
  int64_t entry = Stream->GetPosition();
  UseStreamIO();
  return RunLoad(
      *this, Images, [&](const TIOFunctions& io) { return io.OpenRead(Stream); },
      [&] {
        RaiseImagingError("Stream %p does not contain valid image in \"%s\" format.", (const void*)Stream, FName);
      },
      [&] {
        Stream->SetPosition(entry);
        RaiseImagingError("Error while loading images from stream %p (file format: %s).", (const void*)Stream,
                          FExtensions.empty() ? std::string() : FExtensions[0]);
      },
      [&](THandle h) {
        bool result = BeginRead(h, Images, OnlyFirstLevel) && ReadImages(h, Images, OnlyFirstLevel);
        return result && FinishRead(Images);
      });
}

bool TImageFileFormat::LoadFromMemory(const void* Data, int32_t Size, TDynImageDataArray& Images,
                                      bool OnlyFirstLevel) {
  // A null Data, or a negative Size, is read as an empty block.
  if (!FCanLoad) return false;
  // The memory state lives on this stack frame for the whole load, because the handle refers to
  // it.
  TMemoryIOState state;
  InitMemoryIOState(const_cast<void*>(Data), Data ? std::max(Size, 0) : 0, state);
  UseMemoryIO();
  return RunLoad(
      *this, Images, [&](const TIOFunctions& io) { return io.OpenRead(&state); },
      [&] {
        RaiseImagingError("Memory %p (%d Bytes) does not contain valid image in \"%s\" format.", Data, Size, FName);
      },
      [&] {
        RaiseImagingError("Error while loading images from memory %p (%d Bytes) (file format: %s).", Data, Size,
                          FExtensions.empty() ? std::string() : FExtensions[0]);
      },
      [&](THandle h) {
        bool result = BeginRead(h, Images, OnlyFirstLevel) && ReadImages(h, Images, OnlyFirstLevel);
        return result && FinishRead(Images);
      });
}

// False, without raising, when the handler cannot save or any image is invalid. io is declared
// outside the try so that the catch can close an open handle.
bool TImageFileFormat::SaveToFile(const std::string& FileName, const TDynImageDataArray& Images,
                                  bool OnlyFirstLevel) {
  if (!FCanSave || !AreValidImages(Images)) return false;
  TIOFunctions io;
  THandle handle = nullptr;
  std::string ext0 = FExtensions.empty() ? std::string() : FExtensions[0];
  try {
    UseFileIO();
    io = CurrentIOTable();
    // index is passed by value, so BeginWrite's changes to it stay inside one file.
    auto writeOne = [&](const std::string& name, int32_t index) {
      handle = io.OpenWrite(name.c_str());
      bool result = BeginWrite(handle, Images, index) && WriteImages(handle, Images, index);
      THandle h = handle;
      handle = nullptr;
      // The final flush happens here; a failure to store the data is a failed save.
      bool closed = io.Close(h);
      return result && closed;
    };
    // An index of 0 writes only the first image; -1 lets a multi-image handler write them all.
    if (FIsMultiImageFormat || OnlyFirstLevel || Images.size() == 1)
      return writeOne(FileName, OnlyFirstLevel ? 0 : -1);
    // A single-image handler writes several images to numbered files:
    // out.bmp gives out000.bmp, out001.bmp, ...
    size_t slash = FileName.find_last_of('/');
    size_t dot = FileName.find_last_of('.');
    // A dot counts only after the last '/', so "dir.v2/out" has no extension and its numbers are
    // appended to the whole name.
    if (dot != std::string::npos && slash != std::string::npos && dot < slash) dot = std::string::npos;
    std::string stem = dot == std::string::npos ? FileName : FileName.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : FileName.substr(dot);
    for (size_t i = 0; i < Images.size(); ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "%03zu", i);
      // Writing stops at the first file that fails; files already written stay. From 1000 images
      // on, the numbers take four digits.
      if (!writeOne(stem + number + ext, int32_t(i))) return false;
    }
    return true;
  } catch (...) {
    if (handle) io.Close(handle);
    // Any exception becomes this save error; RaiseImagingError does not return.
    RaiseImagingError("Error while saving images to file \"%s\" (file format: %s).", FileName, ext0);
  }
}

// Shared by the stream and memory saves. A single-image handler gets one BeginWrite and
// WriteImages per image, all into the same handle, and stops at the first failure.
bool TImageFileFormat::WriteToHandle(THandle Handle, const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  if (FIsMultiImageFormat || OnlyFirstLevel) {
    int32_t index = OnlyFirstLevel ? 0 : -1;
    return BeginWrite(Handle, Images, index) && WriteImages(Handle, Images, index);
  }
  // A single-image handler writes every image in turn into the same handle.
  for (size_t i = 0; i < Images.size(); ++i) {
    int32_t index = int32_t(i);
    if (!(BeginWrite(Handle, Images, index) && WriteImages(Handle, Images, index))) return false;
  }
  return true;
}

bool TImageFileFormat::SaveToStream(TStream* Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel) {
  IMAGING_ASSERT(Stream != nullptr);
  if (!FCanSave || !AreValidImages(Images)) return false;
  // The entry position is restored only when the save raises, not when it returns false.
  int64_t entry = Stream->GetPosition();
  UseStreamIO();
  TIOFunctions io = CurrentIOTable();
  THandle handle = nullptr;
  try {
    handle = io.OpenWrite(Stream);
    bool result = WriteToHandle(handle, Images, OnlyFirstLevel);
    THandle h = handle;
    handle = nullptr;
    // A write the stream did not take whole is a failed save.
    bool complete = io.Close(h);
    return result && complete;
  } catch (...) {
    if (handle) io.Close(handle);
    Stream->SetPosition(entry);
    RaiseImagingError("Error while saving images to stream %p (file format: %s).", (const void*)Stream,
                      FExtensions.empty() ? std::string() : FExtensions[0]);
  }
}

// On entry Size is the capacity of Data; on return it is the number of bytes written, or the
// number needed when the block was too small. Example: with Size 1000 and 1500 bytes needed, Size
// becomes 1500 and the result is false. A null Data gives a capacity of 0, so the call reports the
// size needed.
bool TImageFileFormat::SaveToMemory(void* Data, int32_t& Size, const TDynImageDataArray& Images,
                                    bool OnlyFirstLevel) {
  if (!FCanSave || !AreValidImages(Images)) return false;
  TMemoryIOState state;
  InitMemoryIOState(Data, Data ? std::max(Size, 0) : 0, state);
  // The capacity is kept for the error message, because Size is overwritten.
  int32_t capacity = Size;
  try {
    UseMemoryIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenWrite(&state);
    bool result = WriteToHandle(handle, Images, OnlyFirstLevel);
    io.Close(handle);
    if (state.Needed > state.Size) {
      // The block was too small: the save failed, and Size tells how many
      // bytes it needed.
      Size = int32_t(std::min<int64_t>(state.Needed, 0x7FFFFFFF));
      return false;
    }
    Size = state.Position;
    return result;
  } catch (...) {
    RaiseImagingError("Error while saving images to memory %p (%d Bytes) (file format: %s).", (const void*)Data,
                      capacity, FExtensions.empty() ? std::string() : FExtensions[0]);
  }
}

// A copy left over from an earlier call is released first, so one TCompatibleImage can be reused
// across images.
bool TImageFileFormat::MakeCompatible(const TImageData& Image, TCompatibleImage& Compatible) {
  if (Compatible.MustBeFreed) ReleaseImage(Compatible.Image);
  Compatible.MustBeFreed = false;
  return MakeCompatible(Image, Compatible.Image, Compatible.MustBeFreed);
}

// Owned is consumed in every case. Either Compatible is Owned itself, and MustBeFreed is forced
// true so the caller frees it, or Owned is released here, also when MakeCompatible raises.
bool TImageFileFormat::MakeCompatibleFromOwned(TImageData& Owned, TImageData& Compatible, bool& MustBeFreed) {
  try {
    const bool result = MakeCompatible(Owned, Compatible, MustBeFreed);
    if (result && !MustBeFreed) {
      // The compatible image is Owned itself: it is handed over.
      MustBeFreed = true;
      return true;
    }
    ReleaseImage(Owned);
    return result;
  } catch (...) {
    ReleaseImage(Owned);
    throw;
  }
}

// Only the format's alpha channel counts.
bool TImageFileFormat::KeepsTransparency(TImageFormat Format) const {
  return IsFormatValid(Format) && FormatInfoTable[Format] && FormatInfoTable[Format]->HasAlphaChannel;
}

bool TImageFileFormat::MakeCompatible(const TImageData& Image, TImageData& Compatible, bool& MustBeFreed) {
  ResetImage(Compatible);
  // Transparent pixels bound for a pixel format without alpha are blended
  // onto the chosen background when the user asked for it.
  // (FlatteningNow keeps the two inner calls from flattening again.)
  static thread_local bool FlatteningNow = false;
  // The flag is thread_local, so saves on other threads do not see it. The guard clears it again
  // even when a call raises.
  if (FlattenAlphaValue != 0 && !FlatteningNow && IsValidImage(Image) && MayHaveTransparency(Image)) {
    struct TGuard {
      TGuard() { FlatteningNow = true; }
      ~TGuard() { FlatteningNow = false; }
    } guard;
    // The ordinary conversion runs first; if its result has an alpha channel, the transparency is
    // kept and nothing is flattened.
    if (!MakeCompatible(Image, Compatible, MustBeFreed)) return false;
    if (KeepsTransparency(Compatible.Format)) return true;
    // Otherwise the first result is thrown away (released only if it was a copy), and a copy of
    // the image is flattened onto the background and converted.
    if (MustBeFreed) ReleaseImage(Compatible);
    ResetImage(Compatible);
    TImageData flat;
    ResetImage(flat);
    try {
      DuplicateImage(Image, flat);
      FlattenImage(flat, uint32_t(BackgroundColorValue));
    } catch (...) {
      ReleaseImage(flat);
      throw;
    }
    return MakeCompatibleFromOwned(flat, Compatible, MustBeFreed);
  }
  bool result;
  try {
    // With a save override, a copy is converted to the override. If the handler still does not
    // accept it, the copy goes on to the handler's own choice, and the result is whether the final
    // format is accepted.
    if (SaveOverrideFormatValue != 0) {
      DuplicateImage(Image, Compatible);
      ChangeImageFormat(Compatible, TImageFormat(SaveOverrideFormatValue));
      if (!AcceptsImage(Compatible)) ConvertToAccepted(Compatible, FormatInfoFor(Compatible.Format));
      result = AcceptsImage(Compatible);
    } else if (AcceptsImage(Image)) {
      // A shallow copy: Compatible shares Image's pixels, so MustBeFreed comes out false below.
      Compatible = Image;
      result = true;
    } else if (const TImageFormat target = IsValidImage(Image) ? AcceptedFormatFor(FormatInfoFor(Image.Format))
                                                                : fmtNone;
               target != fmtNone) {
      // Converted straight from the image: only the result is new memory.
      ConvertImageCopy(Image, target, Compatible);
      result = AcceptsImage(Compatible);
    } else {
      // Also reached by an invalid image, or when the handler names no target; ConvertToAccepted
      // then does nothing, and acceptance decides the result.
      DuplicateImage(Image, Compatible);
      ConvertToAccepted(Compatible, FormatInfoFor(Compatible.Format));
      result = AcceptsImage(Compatible);
    }
  } catch (...) {
    // Memory is released only when Compatible holds pixels of its own, never Image's.
    if (Compatible.Bits != Image.Bits) ReleaseImage(Compatible);
    ResetImage(Compatible);
    throw;
  }
  // Every branch that made new pixels leaves Bits different from Image's, which is how ownership
  // is told apart from sharing.
  MustBeFreed = Compatible.Bits != Image.Bits;
  if (!result) {
    // A failed conversion leaves no copy behind.
    if (MustBeFreed) ReleaseImage(Compatible);
    ResetImage(Compatible);
    MustBeFreed = false;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

void AddFileFormatHandler(const TImageFileFormatClass& HandlerClass) {
  // HandlerClass is a factory called once; the registry owns the handler it returns.
  IMAGING_ASSERT(HandlerClass != nullptr);
  if (!HandlerRegistry) HandlerRegistry = new THandlerList();
  HandlerRegistry->push_back(HandlerClass());
}

int32_t HandlerCount() { return HandlerRegistry ? int32_t(HandlerRegistry->size()) : 0; }

TImageFileFormat* HandlerAtIndex(int32_t Index) {
  if (!HandlerRegistry || Index < 0 || size_t(Index) >= HandlerRegistry->size()) return nullptr;
  return (*HandlerRegistry)[size_t(Index)].get();
}

// Ext has no dot (SetMaskList stores extensions without one) and is compared ignoring case. The
// last registered handler with the extension wins.
TImageFileFormat* FindHandlerByExtension(const std::string& Ext) {
  for (int32_t i = HandlerCount() - 1; i >= 0; --i) {
    TImageFileFormat* h = HandlerAtIndex(i);
    for (const std::string& e : h->Extensions())
      if (SameText(e, Ext)) return h;
  }
  return nullptr;
}

TImageFileFormat* FindHandlerForFileName(const std::string& FileName) {
  for (int32_t i = HandlerCount() - 1; i >= 0; --i)
    if (HandlerAtIndex(i)->TestFileName(FileName)) return HandlerAtIndex(i);
  return nullptr;
}

bool IsSupportedFileName(const std::string& FileName) { return FindHandlerForFileName(FileName) != nullptr; }

namespace {

std::string DefaultExtension(TImageFileFormat* Handler) {
  return Handler && !Handler->Extensions().empty() ? Handler->Extensions()[0] : std::string();
}

// The first pass tries only handlers whose masks match the name; if none of them accepts the
// content, the content alone decides, so a file with a misleading extension is still recognized.
// Both passes go in registration order.
TImageFileFormat* DetectOnHandle(THandle Handle, const std::string* FileName) {
  if (FileName)
    for (int32_t i = 0; i < HandlerCount(); ++i) {
      TImageFileFormat* h = HandlerAtIndex(i);
      if (h->TestFileName(*FileName) && h->TestFormat(Handle)) return h;
    }
  for (int32_t i = 0; i < HandlerCount(); ++i)
    if (HandlerAtIndex(i)->TestFormat(Handle)) return HandlerAtIndex(i);
  return nullptr;
}

}  // namespace

// The default extension of the handler found, or an empty string when none is found or anything
// raises. A caller mapping it back through FindHandlerByExtension gets the last registered handler
// with that extension.
std::string DetectFileFormat(const std::string& FileName) {
  TIOFunctions io;
  THandle handle = nullptr;
  try {
    UseFileIO();
    io = CurrentIOTable();
    handle = io.OpenRead(FileName.c_str());
    TImageFileFormat* found = DetectOnHandle(handle, &FileName);
    THandle h = handle;
    handle = nullptr;
    io.Close(h);
    return DefaultExtension(found);
  } catch (...) {
    if (handle) io.Close(handle);
    return std::string();
  }
}

// The inner catch closes the handle before the failure reaches the outer catch, which turns it
// into an empty string.
std::string DetectStreamFormat(TStream* Stream) {
  try {
    UseStreamIO();
    TIOFunctions io = CurrentIOTable();
    THandle handle = io.OpenRead(Stream);
    TImageFileFormat* found = nullptr;
    try {
      found = DetectOnHandle(handle, nullptr);
    } catch (...) {
      io.Close(handle);
      throw;
    }
    io.Close(handle);
    return DefaultExtension(found);
  } catch (...) {
    return std::string();
  }
}

// Enumerates the handlers from Index 0 onwards, moving Index on after each success. Past the last
// handler every output is cleared and the result is false. Masks are joined with ';'.
bool NextFileFormatInfo(int32_t& Index, std::string& Name, std::string& DefaultExt, std::string& Masks,
                        bool& CanSave, bool& IsMultiImageFormat) {
  TImageFileFormat* h = HandlerAtIndex(Index);
  if (!h) {
    Name.clear();
    DefaultExt.clear();
    Masks.clear();
    CanSave = false;
    IsMultiImageFormat = false;
    return false;
  }
  Name = h->Name();
  DefaultExt = DefaultExtension(h);
  Masks.clear();
  for (size_t i = 0; i < h->Masks().size(); ++i) {
    if (i) Masks += ';';
    Masks += h->Masks()[i];
  }
  CanSave = h->CanSave();
  IsMultiImageFormat = h->IsMultiImageFormat();
  ++Index;
  return true;
}

// ---------------------------------------------------------------------------
// Single-image entry points
// ---------------------------------------------------------------------------

namespace {

// Keeps image 0 of a loaded array in Image and releases the rest.
bool TakeFirstImage(bool Loaded, TDynImageDataArray& Images, TImageData& Image) {
  if (!Loaded || Images.empty()) {
    ReleaseImageArray(Images);
    return false;
  }
  // Image takes over image 0's pixels; the rest are released and the array is emptied, so nothing
  // is freed twice.
  Image = Images[0];
  for (size_t i = 1; i < Images.size(); ++i) ReleaseImage(Images[i]);
  Images.clear();
  return true;
}

}  // namespace

bool ReadImageFile(const std::string& FileName, TImageData& Image) {
  IMAGING_ASSERT(!FileName.empty());
  // Detection tries the name first and then the content. When no handler is found, Image is left
  // as it was.
  TImageFileFormat* handler = FindHandlerByExtension(DetectFileFormat(FileName));
  if (!handler) return false;
  ReleaseImage(Image);
  TDynImageDataArray images;
  bool loaded = handler->LoadFromFile(FileName, images, true);
  return TakeFirstImage(loaded, images, Image);
}

// ---------------------------------------------------------------------------
// Row-by-row conversion
// ---------------------------------------------------------------------------

struct TRowConversion::TState {
  std::string InputName, OutputName;
  TIOFunctions IO{};
  THandle Input = nullptr;
  TImageFileFormat* Loader = nullptr;
  TImageFileFormat* Saver = nullptr;
  std::unique_ptr<TRowReader> Rows;

  // Input is cleared before closing, so a second call does nothing. Failures of Close are
  // swallowed because the destructor calls this.
  void CloseInput() noexcept {
    THandle h = Input;
    Input = nullptr;
    if (h) try {
        IO.Close(h);
      } catch (...) {
      }
  }
};

namespace {

// Hands the rows of the input over; a failure of the input becomes the
// message a load of the file gives.
class TLoadErrorRows : public TRowReader {
public:
  // The geometry and channel order are copied from Inner so the writer sees the same rows.
  // FileName is held by reference and must outlive this object (in Run it is the state's
  // InputName).
  TLoadErrorRows(TRowReader& Inner, const std::string& FileName, std::string Ext)
      : FInner(Inner), FFileName(FileName), FExt(std::move(Ext)) {
    Width = Inner.Width;
    Height = Inner.Height;
    Format = Inner.Format;
    RedFirst = Inner.RedFirst;
  }
  void ReadRows(uint8_t* Rows, int32_t Count) override {
    try {
      FInner.ReadRows(Rows, Count);
    } catch (...) {
      // Failed lets Run tell a failure of the input from one of the output; the input's error is
      // then raised with the load message.
      Failed = true;
      RaiseImagingError("Error while loading images from file \"%s\" (file format: %s).", FFileName, FExt);
    }
  }
  bool Failed = false;

private:
  TRowReader& FInner;
  const std::string& FFileName;
  const std::string FExt;
};

// Reads the rows of Inner on a thread of its own, a few bands ahead of the
// writer that takes them here, so that decoding and coding overlap; no more
// than a few bands are held. A failure of Inner reaches the writer after
// the rows read before it, where the failed rows would have come. The
// thread sees the writer's cancel flag; nothing else of the writer's
// thread. Stop (also on destruction) ends and joins it.
class TReadAhead : public TRowReader {
public:
  TReadAhead(TRowReader& Inner, const std::atomic<bool>* Cancel) : FInner(Inner), FCancel(Cancel) {
    Width = Inner.Width;
    Height = Inner.Height;
    Format = Inner.Format;
    RedFirst = Inner.RedFirst;
    // At least 1 byte, so the division below never divides by zero.
    FRowBytes = size_t(std::max<int64_t>(ImageBytesFor(Format, Width, 1), 1));
    // Example: a 4000-pixel row of a 4-byte format is 16000 bytes, so a band of 1 MiB holds 65
    // rows, and a picture 3000 rows high takes 47 bands (the last one shorter).
    FBandRows = int32_t(std::clamp<size_t>(BandBytes / FRowBytes, 16, size_t(std::max(Height, 1))));
    // A picture of one band has nothing to overlap.
    if (Height <= FBandRows) return;
    try {
      FThread = std::thread([this] { Work(); });
    } catch (...) {
      // Without a thread the rows are read as they are asked for.
    }
  }
  ~TReadAhead() override { Stop(); }

  // Sets FStopping under the lock and wakes the worker if it waits for room. A worker in the
  // middle of FInner.ReadRows finishes that band before join returns. After the join the thread is
  // no longer joinable, so later calls do nothing.
  void Stop() noexcept {
    if (!FThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

  void ReadRows(uint8_t* Rows, int32_t Count) override {
    // Without a thread the rows come straight from Inner.
    if (!FThread.joinable()) return FInner.ReadRows(Rows, Count);
    while (Count > 0) {
      // A request may span bands; a new band is fetched each time the current one is used up.
      if (FTaken == FCurrentRows) NextBand();
      const int32_t rows = std::min(Count, FCurrentRows - FTaken);
      std::memcpy(Rows, FCurrent.data() + size_t(FTaken) * FRowBytes, size_t(rows) * FRowBytes);
      Rows += size_t(rows) * FRowBytes;
      FTaken += rows;
      Count -= rows;
    }
  }

private:
  // Bands of about this many bytes (at least 16 rows), at most QueuedBands
  // of them ready.
  static constexpr size_t BandBytes = size_t(1) << 20;
  static constexpr size_t QueuedBands = 3;

  void NextBand() {
    std::unique_lock<std::mutex> lock(FLock);
    // The band just used goes to the spare list, so the worker can reuse its memory instead of
    // allocating.
    if (!FCurrent.empty()) FSpare.push_back(std::move(FCurrent));
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return !FReady.empty() || FFailure || FFinished; });
    // Bands read before a failure are all handed out first. The failure is raised only once the
    // queue is empty; asking for rows past the end raises as well.
    if (FReady.empty()) {
      if (FFailure) std::rethrow_exception(FFailure);
      RaiseImagingError("No more rows to read.");
    }
    FCurrent = std::move(FReady.front());
    FReady.pop_front();
    FCurrentRows = int32_t(FCurrent.size() / FRowBytes);
    FTaken = 0;
  }

  void Work() {
    // The writer's cancel flag is installed on this thread so that cancel checks made while
    // reading see it. It is removed before the thread ends.
    SetCancelFlag(FCancel);
    try {
      for (int32_t first = 0; first < Height; first += FBandRows) {
        const int32_t rows = std::min(FBandRows, Height - first);
        std::vector<uint8_t> band;
        {
          std::unique_lock<std::mutex> lock(FLock);
          // The worker waits while QueuedBands bands are ready, which bounds the memory held.
          FChanged.wait(lock, [this] { return FStopping || FReady.size() < QueuedBands; });
          if (FStopping) break;
          if (!FSpare.empty()) {
            band = std::move(FSpare.back());
            FSpare.pop_back();
          }
        }
        // A reused buffer keeps its capacity, so resizing it seldom allocates.
        band.resize(size_t(rows) * FRowBytes);
        // The band is read outside the lock, so the writer can take ready bands meanwhile.
        FInner.ReadRows(band.data(), rows);
        std::lock_guard<std::mutex> lock(FLock);
        FReady.push_back(std::move(band));
        FChanged.notify_all();
      }
      std::lock_guard<std::mutex> lock(FLock);
      FFinished = true;
      FChanged.notify_all();
    } catch (...) {
      std::lock_guard<std::mutex> lock(FLock);
      FFailure = std::current_exception();
      FChanged.notify_all();
    }
    SetCancelFlag(nullptr);
  }

  TRowReader& FInner;
  const std::atomic<bool>* FCancel;
  size_t FRowBytes = 1;
  int32_t FBandRows = 16;
  std::thread FThread;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::vector<uint8_t>> FReady;
  std::vector<std::vector<uint8_t>> FSpare;
  std::exception_ptr FFailure;
  bool FStopping = false;
  bool FFinished = false;
  // The band the writer takes rows from (its thread only).
  std::vector<uint8_t> FCurrent;
  int32_t FCurrentRows = 0;
  int32_t FTaken = 0;
};

}  // namespace

TRowConversion::~TRowConversion() {
  // A conversion that was never run, or that Prepare gave up on, still closes its input here.
  if (FState) FState->CloseInput();
}

int32_t TRowConversion::Width() const { return FState->Rows->Width; }
int32_t TRowConversion::Height() const { return FState->Rows->Height; }

// Null means the row path does not apply and the caller must load and save whole images. A
// conversion that is returned holds its input open, already read up to the rows.
std::unique_ptr<TRowConversion> TRowConversion::Prepare(const std::string& InputName,
                                                        const std::string& OutputName) {
  if (LoadOverrideFormatValue != 0 || SaveOverrideFormatValue != 0) return nullptr;
  TImageFileFormat* saver = FindHandlerForFileName(OutputName);
  // The output is chosen by its name, and its handler must write by rows.
  if (!saver || !saver->CanSave() || !saver->WritesRows()) return nullptr;
  // Only inputs whose name is of a format read by rows are opened here;
  // the content decides which handler reads them.
  TImageFileFormat* named = FindHandlerForFileName(InputName);
  if (!named || !named->ReadsRows()) return nullptr;
  std::unique_ptr<TRowConversion> conversion(new TRowConversion());
  conversion->FState = std::make_unique<TState>();
  TState& state = *conversion->FState;
  state.InputName = InputName;
  state.OutputName = OutputName;
  try {
    UseFileIO();
    state.IO = CurrentIOTable();
    state.Input = state.IO.OpenRead(InputName.c_str());
    state.Loader = DetectOnHandle(state.Input, &InputName);
    // Returning null here destroys the conversion, whose destructor closes the input.
    if (!state.Loader || !state.Loader->CanLoad() || !state.Loader->ReadsRows()) return nullptr;
    state.Rows = state.Loader->OpenRowReader(state.Input);
  } catch (...) {
    // The whole-image load meets the same failure and reports it.
    return nullptr;
  }
  // The row path does no pixel conversion, so the saver must take the reader's format and channel
  // order as they are.
  if (!state.Rows || !saver->AcceptsRows(state.Rows->Format, state.Rows->RedFirst)) return nullptr;
  // What the reader read into the thread's metadata scope may call for a
  // change of the picture between load and save: a turn upright by its
  // orientation, or colours converted through its profile for an output
  // that cannot hold one. Such pictures are loaded whole.
  if (const TMetadataScope* scope = TMetadataScope::Current()) {
    if (scope->LoadedToSRGB) return nullptr;
    if (!scope->LoadedUpright && AutoOrientEnabled() && ExifOrientation(scope->Loaded.Exif) != 1) return nullptr;
    if (!scope->Loaded.Icc.empty() && ConvertToSRGBEnabled() && (saver->MetadataKinds() & mkIcc) == 0)
      return nullptr;
  }
  // Any resize needs the whole picture, so the target size must equal the source size.
  int32_t width = 0, height = 0;
  ResizeTargetSize(state.Rows->Width, state.Rows->Height, ResizeModeValue, ResizeWidthValue, ResizeHeightValue,
                   ResizePercentValue, ResizeNoEnlargeValue != 0, width, height);
  if (width != state.Rows->Width || height != state.Rows->Height) return nullptr;
  state.Saver = saver;
  return conversion;
}

bool TRowConversion::Run() {
  TState& state = *FState;
  IMAGING_ASSERT(state.Rows && state.Saver);
  // The input is decoded on a second thread while the output is coded here.
  TReadAhead ahead(*state.Rows, CancelFlag());
  TLoadErrorRows rows(ahead, state.InputName, DefaultExtension(state.Loader));
  UseFileIO();
  TIOFunctions io = CurrentIOTable();
  THandle handle = nullptr;
  try {
    state.Saver->CheckOptionsValidity();
    handle = io.OpenWrite(state.OutputName.c_str());
    const bool result = state.Saver->WriteRows(handle, rows);
    // The reader thread still uses the input handle, so it must stop before the input is closed.
    ahead.Stop();
    THandle h = handle;
    handle = nullptr;
    // The final flush happens here; a failure to store the data is a failed save.
    const bool closed = io.Close(h);
    state.CloseInput();
    return result && closed;
  } catch (...) {
    // The reader stops before its input is closed.
    ahead.Stop();
    if (handle) io.Close(handle);
    state.CloseInput();
    // A failure of the input keeps its load message; every other failure becomes a save error for
    // the output.
    if (rows.Failed) throw;
    RaiseImagingError("Error while saving images to file \"%s\" (file format: %s).", state.OutputName,
                      DefaultExtension(state.Saver));
  }
}

bool ReadImageStream(TStream* Stream, TImageData& Image) {
  IMAGING_ASSERT(Stream != nullptr);
  // A stream already at its end raises instead of returning false.
  if (Stream->GetPosition() == Stream->GetSize())
    RaiseImagingError("Input stream has no data. Check Position property.");
  // Without a file name, detection goes by content alone.
  TImageFileFormat* handler = FindHandlerByExtension(DetectStreamFormat(Stream));
  if (!handler) return false;
  ReleaseImage(Image);
  TDynImageDataArray images;
  bool loaded = handler->LoadFromStream(Stream, images, true);
  return TakeFirstImage(loaded, images, Image);
}

bool WriteImageFile(const std::string& FileName, const TImageData& Image) {
  IMAGING_ASSERT(!FileName.empty());
  // The handler is chosen by the output name's masks, not by content.
  TImageFileFormat* handler = FindHandlerForFileName(FileName);
  if (!handler) return false;
  TDynImageDataArray images{Image};  // shares the pixels, never released here
  // Only the first image is written, so a single-image handler writes one file under the given
  // name.
  return handler->SaveToFile(FileName, images, true);
}

bool WriteImageStream(const std::string& Ext, TStream* Stream, const TImageData& Image) {
  IMAGING_ASSERT(!Ext.empty() && Stream != nullptr);
  // Ext is matched without a dot and ignoring case, against the last registered handler that lists
  // it.
  TImageFileFormat* handler = FindHandlerByExtension(Ext);
  if (!handler) return false;
  TDynImageDataArray images{Image};
  return handler->SaveToStream(Stream, images, true);
}

bool ReadImagesFromFile(const std::string& FileName, TDynImageDataArray& Images) {
  IMAGING_ASSERT(!FileName.empty());
  // Unlike ReadImageFile, every image and level is kept. Images is released by BeginRead only once
  // a handler has been found.
  TImageFileFormat* handler = FindHandlerByExtension(DetectFileFormat(FileName));
  if (!handler) return false;
  return handler->LoadFromFile(FileName, Images, false);
}

bool WriteImagesToFile(const std::string& FileName, const TDynImageDataArray& Images) {
  IMAGING_ASSERT(!FileName.empty());
  TImageFileFormat* handler = FindHandlerForFileName(FileName);
  if (!handler) return false;
  // A single-image handler given several images writes numbered files next to FileName.
  return handler->SaveToFile(FileName, Images, false);
}

}  // namespace Imaging
