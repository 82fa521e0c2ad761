// JPEG XL handler over libjxl.
//
// A load reads the whole file into memory, takes the image size from the
// basic info and applies the pixel limit before any pixel memory exists,
// then lets the decoder write each composed frame straight into our rows
// (colour rows through a callback that puts B, G, R in our order). libjxl
// does its work in groups of pixels handed to a parallel runner: ours looks
// at the cancel flag before each group, skips the rest once it is set and
// reports the run as failed, so the decoder stops within a group or two.
//
// A save hands the rows to the encoder as R, G, B(, A) and lets it encode on
// a worker through RunCancellable (the encoder cannot be stopped midway and
// may abort on a failed run, so it is left to finish alone after a cancel).
// A JPEG input whose pixels are saved unchanged is recompressed from its own
// coded data instead, with what is needed to rebuild the JPEG file byte for
// byte.
//
// Metadata: a load hands the profile of the decoded pixels (none for plain
// sRGB) and the Exif and xml boxes to the metadata scope; libjxl turns the
// pixels from the file's orientation itself. A save writes the profile in
// place of the sRGB colour encoding, the EXIF and XMP as boxes, and the EXIF
// orientation as the file's own.
#include "ImagingJxl.h"

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "ImagingCodecWork.h"
#include "ImagingLazyLibrary.h"
#include "ImagingMetadata.h"

namespace Imaging {

namespace {

// The functions of the library this handler calls, opened on first use.
struct TJxlLibrary {
  static constexpr const char* Name = VORELLE_JXL_LIBRARY;
  VORELLE_LAZY_FUNCTION(JxlColorEncodingSetToLinearSRGB)
  VORELLE_LAZY_FUNCTION(JxlColorEncodingSetToSRGB)
  VORELLE_LAZY_FUNCTION(JxlDecoderCreate)
  VORELLE_LAZY_FUNCTION(JxlDecoderDestroy)
  VORELLE_LAZY_FUNCTION(JxlDecoderGetBasicInfo)
  VORELLE_LAZY_FUNCTION(JxlDecoderImageOutBufferSize)
  VORELLE_LAZY_FUNCTION(JxlDecoderProcessInput)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetImageOutBuffer)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetImageOutCallback)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetInput)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetParallelRunner)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetUnpremultiplyAlpha)
  VORELLE_LAZY_FUNCTION(JxlDecoderSubscribeEvents)
  VORELLE_LAZY_FUNCTION(JxlEncoderAddImageFrame)
  VORELLE_LAZY_FUNCTION(JxlEncoderAddJPEGFrame)
  VORELLE_LAZY_FUNCTION(JxlEncoderCloseInput)
  VORELLE_LAZY_FUNCTION(JxlEncoderCreate)
  VORELLE_LAZY_FUNCTION(JxlEncoderDestroy)
  VORELLE_LAZY_FUNCTION(JxlEncoderFrameSettingsCreate)
  VORELLE_LAZY_FUNCTION(JxlEncoderFrameSettingsSetOption)
  VORELLE_LAZY_FUNCTION(JxlEncoderGetError)
  VORELLE_LAZY_FUNCTION(JxlEncoderInitBasicInfo)
  VORELLE_LAZY_FUNCTION(JxlEncoderProcessOutput)
  VORELLE_LAZY_FUNCTION(JxlEncoderSetBasicInfo)
  VORELLE_LAZY_FUNCTION(JxlEncoderSetColorEncoding)
  VORELLE_LAZY_FUNCTION(JxlEncoderSetFrameDistance)
  VORELLE_LAZY_FUNCTION(JxlEncoderSetFrameLossless)
  VORELLE_LAZY_FUNCTION(JxlEncoderSetParallelRunner)
  VORELLE_LAZY_FUNCTION(JxlEncoderStoreJPEGMetadata)
  VORELLE_LAZY_FUNCTION(JxlEncoderUseContainer)
  VORELLE_LAZY_FUNCTION(JxlDecoderCloseInput)
  VORELLE_LAZY_FUNCTION(JxlDecoderGetBoxSizeRaw)
  VORELLE_LAZY_FUNCTION(JxlDecoderGetBoxType)
  VORELLE_LAZY_FUNCTION(JxlDecoderGetColorAsEncodedProfile)
  VORELLE_LAZY_FUNCTION(JxlDecoderGetColorAsICCProfile)
  VORELLE_LAZY_FUNCTION(JxlDecoderGetICCProfileSize)
  VORELLE_LAZY_FUNCTION(JxlDecoderReleaseBoxBuffer)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetBoxBuffer)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetDecompressBoxes)
  VORELLE_LAZY_FUNCTION(JxlDecoderSetPreferredColorProfile)
  VORELLE_LAZY_FUNCTION(JxlEncoderAddBox)
  VORELLE_LAZY_FUNCTION(JxlEncoderSetICCProfile)
  VORELLE_LAZY_FUNCTION(JxlEncoderUseBoxes)
};
struct TJxlThreadsLibrary {
  static constexpr const char* Name = VORELLE_JXL_THREADS_LIBRARY;
  VORELLE_LAZY_FUNCTION(JxlThreadParallelRunner)
  VORELLE_LAZY_FUNCTION(JxlThreadParallelRunnerCreate)
  VORELLE_LAZY_FUNCTION(JxlThreadParallelRunnerDestroy)
};
const TJxlLibrary& Jxl() { return LazyLibrary<TJxlLibrary>(); }
const TJxlThreadsLibrary& JxlThreads() { return LazyLibrary<TJxlThreadsLibrary>(); }

constexpr uint8_t ContainerSignature[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// Rows of colour converted between two looks at the cancel flag.
constexpr int32_t BandRows = 64;

size_t CodecThreads() {
  static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
  return threads;
}

struct TDecoderDeleter {
  void operator()(JxlDecoder* D) const { Jxl().JxlDecoderDestroy(D); }
};
struct TRunnerDeleter {
  void operator()(void* R) const { JxlThreads().JxlThreadParallelRunnerDestroy(R); }
};

// The thread runner of libjxl behind a look at the cancel flag of the thread
// that started the load.
class TCancellableRunner {
public:
  explicit TCancellableRunner(const std::atomic<bool>* Cancel)
      : FInner(JxlThreads().JxlThreadParallelRunnerCreate(nullptr, CodecThreads())), FCancel(Cancel) {
    if (!FInner) RaiseImagingError("JPEG XL Error: the decoder's threads could not be started.");
  }
  void* Inner() const { return FInner.get(); }
  bool Cancelled() const { return FStopped.load(std::memory_order_relaxed); }

  static JxlParallelRetCode Run(void* RunnerOpaque, void* JxlOpaque, JxlParallelRunInit Init,
                                JxlParallelRunFunction Func, uint32_t Start, uint32_t End) {
    auto* self = static_cast<TCancellableRunner*>(RunnerOpaque);
    if (self->Poll()) return JXL_PARALLEL_RET_RUNNER_ERROR;
    TCall call{self, JxlOpaque, Init, Func};
    const JxlParallelRetCode code = JxlThreads().JxlThreadParallelRunner(self->FInner.get(), &call, InitCall, RunCall, Start, End);
    if (code != 0) return code;
    return self->Poll() ? JXL_PARALLEL_RET_RUNNER_ERROR : 0;
  }

private:
  struct TCall {
    TCancellableRunner* Runner;
    void* Opaque;
    JxlParallelRunInit Init;
    JxlParallelRunFunction Func;
  };
  static JxlParallelRetCode InitCall(void* Opaque, size_t Threads) {
    auto* call = static_cast<TCall*>(Opaque);
    return call->Init(call->Opaque, Threads);
  }
  static void RunCall(void* Opaque, uint32_t Value, size_t Thread) {
    auto* call = static_cast<TCall*>(Opaque);
    if (call->Runner->Poll()) return;
    call->Func(call->Opaque, Value, Thread);
  }
  bool Poll() {
    if (FCancel && FCancel->load(std::memory_order_relaxed)) FStopped.store(true, std::memory_order_relaxed);
    return FStopped.load(std::memory_order_relaxed);
  }

  std::unique_ptr<void, TRunnerDeleter> FInner;
  const std::atomic<bool>* FCancel;
  std::atomic<bool> FStopped{false};
};

// Where the decoder's colour rows go: B, G, R(, A) in our order.
struct TRowTarget {
  uint8_t* Bits = nullptr;
  size_t RowBytes = 0;
  size_t Channels = 0;
  size_t SampleBytes = 0;
};

template <typename T>
void SwapIntoRow(const TRowTarget& Target, size_t X, size_t Y, size_t Count, const void* Pixels) {
  const auto* src = static_cast<const T*>(Pixels);
  T* dst = reinterpret_cast<T*>(Target.Bits + Y * Target.RowBytes) + X * Target.Channels;
  const size_t n = Target.Channels;
  for (size_t i = 0; i < Count; ++i, src += n, dst += n) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    if (n == 4) dst[3] = src[3];
  }
}

void StoreColourRow(void* Opaque, size_t X, size_t Y, size_t Count, const void* Pixels) {
  const auto& target = *static_cast<const TRowTarget*>(Opaque);
  if (target.SampleBytes == 2)
    SwapIntoRow<uint16_t>(target, X, Y, Count, Pixels);
  else
    SwapIntoRow<uint8_t>(target, X, Y, Count, Pixels);
}

// Everything an encode holds; released by whichever thread lets go last.
struct TJxlEncode {
  JxlEncoder* Encoder = nullptr;
  void* Runner = nullptr;
  std::vector<uint8_t> Output;
  JxlEncoderStatus Status = JXL_ENC_SUCCESS;
  TJxlEncode() = default;
  TJxlEncode(const TJxlEncode&) = delete;
  TJxlEncode& operator=(const TJxlEncode&) = delete;
  ~TJxlEncode() {
    if (Encoder) Jxl().JxlEncoderDestroy(Encoder);
    if (Runner) JxlThreads().JxlThreadParallelRunnerDestroy(Runner);
  }
};

const char* EncoderErrorText(JxlEncoderError Error) {
  switch (Error) {
    case JXL_ENC_ERR_OOM:
      return "out of memory";
    case JXL_ENC_ERR_JBRD:
      return "the JPEG data cannot be stored for an exact rebuild";
    case JXL_ENC_ERR_BAD_INPUT:
      return "the input is invalid";
    case JXL_ENC_ERR_NOT_SUPPORTED:
      return "the input uses a feature the encoder lacks";
    case JXL_ENC_ERR_API_USAGE:
      return "the encoder was called wrongly";
    default:
      return "unknown error";
  }
}

[[noreturn]] void RaiseEncoderError(const char* Step, JxlEncoder* Encoder) {
  RaiseImagingError("JPEG XL Error while %s: %s.", Step, EncoderErrorText(Jxl().JxlEncoderGetError(Encoder)));
}

// Creates the encoder with its thread runner in State.
void CreateEncoder(TJxlEncode& State) {
  State.Encoder = Jxl().JxlEncoderCreate(nullptr);
  if (!State.Encoder) RaiseImagingError("JPEG XL Error: the encoder could not be created.");
  State.Runner = JxlThreads().JxlThreadParallelRunnerCreate(nullptr, CodecThreads());
  if (!State.Runner || Jxl().JxlEncoderSetParallelRunner(State.Encoder, JxlThreads().JxlThreadParallelRunner, State.Runner) !=
                           JXL_ENC_SUCCESS)
    RaiseImagingError("JPEG XL Error: the encoder's threads could not be started.");
}

// Encodes what was added to State's encoder into State.Output (on a worker
// while a cancel flag is set) and writes it to the handle.
void FinishEncode(const std::shared_ptr<TJxlEncode>& State, THandle Handle) {
  Jxl().JxlEncoderCloseInput(State->Encoder);
  RunCancellable(State, [](TJxlEncode& S) {
    S.Output.resize(1 << 16);
    size_t used = 0;
    for (;;) {
      uint8_t* next = S.Output.data() + used;
      size_t avail = S.Output.size() - used;
      S.Status = Jxl().JxlEncoderProcessOutput(S.Encoder, &next, &avail);
      used = size_t(next - S.Output.data());
      if (S.Status != JXL_ENC_NEED_MORE_OUTPUT) break;
      S.Output.resize(S.Output.size() * 2);
    }
    S.Output.resize(used);
  });
  if (State->Status != JXL_ENC_SUCCESS) RaiseEncoderError("encoding", State->Encoder);
  WriteAllBytes(CurrentIOTable(), Handle, State->Output.data(), State->Output.size(), "JPEG XL");
}

// Whether a colour encoding is the one our pixels have without a profile:
// sRGB, or linear sRGB for floating-point pixels.
bool IsPlainEncoding(const JxlColorEncoding& C, bool Float) {
  const bool transfer = C.transfer_function == (Float ? JXL_TRANSFER_FUNCTION_LINEAR : JXL_TRANSFER_FUNCTION_SRGB);
  if (C.color_space == JXL_COLOR_SPACE_GRAY) return C.white_point == JXL_WHITE_POINT_D65 && transfer;
  return C.color_space == JXL_COLOR_SPACE_RGB && C.white_point == JXL_WHITE_POINT_D65 &&
         C.primaries == JXL_PRIMARIES_SRGB && transfer;
}

// Hands the profile of the decoded pixels to the metadata scope, unless the
// pixels are plain sRGB (a file without a profile of its own).
void AcceptPixelProfile(JxlDecoder* Dec, bool Float) {
  JxlColorEncoding encoding;
  if (Jxl().JxlDecoderGetColorAsEncodedProfile(Dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) == JXL_DEC_SUCCESS &&
      IsPlainEncoding(encoding, Float))
    return;
  size_t size = 0;
  if (Jxl().JxlDecoderGetICCProfileSize(Dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS || size == 0) {
    NoteDamagedMetadata(mkIcc);
    return;
  }
  if (!MetadataBlockFits(mkIcc, size)) return;
  std::string icc(size, '\0');
  if (Jxl().JxlDecoderGetColorAsICCProfile(Dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                     reinterpret_cast<uint8_t*>(icc.data()), size) != JXL_DEC_SUCCESS) {
    NoteDamagedMetadata(mkIcc);
    return;
  }
  AcceptIcc(icc.data(), icc.size());
}

// Collects the content of an Exif or xml box as the decoder gives it (in
// pieces when it was compressed), within the block size limit.
class TBoxCollector {
public:
  explicit TBoxCollector(JxlDecoder* Dec) : FDec(Dec) {}

  // A new box starts: collect it when it is one we want.
  void Start() {
    Finish();
    JxlBoxType type;
    if (Jxl().JxlDecoderGetBoxType(FDec, type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
    if (std::memcmp(type, "Exif", 4) == 0)
      FKind = mkExif;
    else if (std::memcmp(type, "xml ", 4) == 0)
      FKind = mkXmp;
    else
      return;
    if (!MetadataWanted(FKind)) {
      FKind = TMetadataKind(0);
      return;
    }
    uint64_t raw = 0;
    // A stored box tells its size; a compressed one grows as it comes.
    if (Jxl().JxlDecoderGetBoxSizeRaw(FDec, &raw) == JXL_DEC_SUCCESS && raw > 8 && !MetadataBlockFits(FKind, raw - 8)) {
      FKind = TMetadataKind(0);
      return;
    }
    FData.assign(size_t(std::min<uint64_t>(std::max<uint64_t>(raw, 4096), MaxMetadataBlockSize)), '\0');
    FUsed = 0;
    Give();
  }
  // The buffer is full: make room for more.
  void More() {
    if (!FKind) return;
    FUsed = FData.size() - Jxl().JxlDecoderReleaseBoxBuffer(FDec);
    if (FData.size() >= MaxMetadataBlockSize) {
      MetadataBlockFits(FKind, uint64_t(FData.size()) + 1);
      FKind = TMetadataKind(0);
      return;
    }
    FData.resize(std::min(FData.size() * 2, MaxMetadataBlockSize));
    Give();
  }
  // The box was cut short.
  void Abandon() {
    if (!FKind) return;
    Jxl().JxlDecoderReleaseBoxBuffer(FDec);
    NoteDamagedMetadata(FKind);
    FKind = TMetadataKind(0);
  }
  // The box ended (another began, or the file did).
  void Finish() {
    if (!FKind) return;
    const size_t size = FData.size() - Jxl().JxlDecoderReleaseBoxBuffer(FDec);
    const TMetadataKind kind = FKind;
    FKind = TMetadataKind(0);
    if (kind == mkXmp) {
      AcceptXmp(FData.data(), size);
      return;
    }
    // An offset from the end of its own four bytes to the TIFF header.
    if (size < 4) {
      NoteDamagedMetadata(mkExif);
      return;
    }
    const uint32_t offset = uint32_t(uint8_t(FData[0])) << 24 | uint32_t(uint8_t(FData[1])) << 16 |
                            uint32_t(uint8_t(FData[2])) << 8 | uint8_t(FData[3]);
    if (offset > size - 4) {
      NoteDamagedMetadata(mkExif);
      return;
    }
    AcceptExif(FData.data() + 4 + offset, size - 4 - offset);
  }

private:
  void Give() {
    if (Jxl().JxlDecoderSetBoxBuffer(FDec, reinterpret_cast<uint8_t*>(FData.data()) + FUsed, FData.size() - FUsed) !=
        JXL_DEC_SUCCESS)
      FKind = TMetadataKind(0);
  }

  JxlDecoder* FDec;
  TMetadataKind FKind = TMetadataKind(0);
  std::string FData;
  size_t FUsed = 0;
};

bool IsGrayFormat(TImageFormat Format) {
  return Format == fmtGray8 || Format == fmtA8Gray8 || Format == fmtGray16 || Format == fmtA16Gray16 ||
         Format == fmtR32F;
}

// The width and height of a baseline or progressive JPEG from its first
// frame header; false when none is found.
bool JpegFrameSize(const std::vector<uint8_t>& Data, int32_t& Width, int32_t& Height) {
  size_t at = 2;
  while (at + 4 <= Data.size()) {
    if (Data[at] != 0xFF) return false;
    const uint8_t marker = Data[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (length < 2) return false;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > Data.size()) return false;
      Height = int32_t(Data[at + 5]) << 8 | Data[at + 6];
      Width = int32_t(Data[at + 7]) << 8 | Data[at + 8];
      return true;
    }
    at += 2 + length;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJpegXLFileFormat
// ---------------------------------------------------------------------------

TJpegXLFileFormat::TJpegXLFileFormat() {
  FName = "JPEG XL Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = TImageFormats{fmtGray8,     fmtA8Gray8,      fmtGray16, fmtA16Gray16,    fmtR8G8B8,
                                    fmtA8R8G8B8, fmtR16G16B16,    fmtA16R16G16B16, fmtR32F, fmtA32B32G32R32F};
  SetMaskList("*.jxl");
  RegisterOptionVariable(OptJxlQuality, &FQuality);
  RegisterOptionVariable(OptJxlEffort, &FEffort);
  RegisterOptionVariable(OptJxlLossless, &FLossless);
  RegisterOptionVariable(OptJxlTranscodeJpeg, &FTranscodeJpeg);
  RegisterOptionVariable(OptJxlDistance, &FDistance);
}

float TJpegXLFileFormat::DistanceForQuality(int32_t Quality) {
  Quality = std::clamp(Quality, 0, 100);
  if (Quality >= 100) return 0.0f;
  if (Quality >= 30) return 0.1f + float(100 - Quality) * 0.09f;
  return std::min(MaxDistance, 6.4f + float(std::pow(2.5, (30 - Quality) / 5.0)) / 6.25f);
}

float TJpegXLFileFormat::DistanceFor(int32_t Quality, int32_t DistanceHundredths, bool Lossless) {
  if (Lossless) return 0.0f;
  if (DistanceHundredths > 0) return float(std::min(DistanceHundredths, MaxDistanceHundredths)) / 100.0f;
  return DistanceForQuality(Quality);
}

bool TJpegXLFileFormat::HasSignature(const uint8_t* Data, size_t Size) {
  if (Size >= 2 && Data[0] == 0xFF && Data[1] == 0x0A) return true;
  return Size >= sizeof ContainerSignature && std::memcmp(Data, ContainerSignature, sizeof ContainerSignature) == 0;
}

void TJpegXLFileFormat::CheckOptionsValidity() {
  if (FQuality < 0 || FQuality > 100) FQuality = DefaultQuality;
  if (FEffort < 1 || FEffort > 9) FEffort = DefaultEffort;
  // Booleans: 0 is false, 1 and -1 (what the options dialog stores) are
  // true; anything else counts as true. Valid values are left alone, since
  // several workers check the options of one handler at the same time.
  if (FLossless != 0 && FLossless != 1 && FLossless != -1) FLossless = 1;
  if (FTranscodeJpeg != 0 && FTranscodeJpeg != 1 && FTranscodeJpeg != -1) FTranscodeJpeg = 1;
  if (FDistance < 0 || FDistance > MaxDistanceHundredths) FDistance = 0;
}

bool TJpegXLFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  const TIOFunctions io = CurrentIOTable();
  uint8_t head[sizeof ContainerSignature];
  const int32_t got = std::max<int32_t>(io.Read(Handle, head, int32_t(sizeof head)), 0);
  io.Seek(Handle, -got, smFromCurrent);
  return HasSignature(head, size_t(got));
}

void TJpegXLFileFormat::ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) {
  bool alpha = Info.HasAlphaChannel;
  if (Info.IsIndexed) alpha = PaletteAlphaInUse(Image);
  TImageFormat target;
  if (Info.IsFloatingPoint) {
    target = Info.HasGrayChannel || Info.Format == fmtR16F ? fmtR32F : fmtA32B32G32R32F;
  } else {
    const bool deep = Info.Format == fmtB16G16R16 || Info.Format == fmtA16B16G16R16 || Info.Format == fmtGray32 ||
                      Info.Format == fmtGray64 || Info.Format == fmtGray16 || Info.Format == fmtA16Gray16 ||
                      Info.Format == fmtR16G16B16 || Info.Format == fmtA16R16G16B16;
    if (Info.HasGrayChannel)
      target = deep ? (alpha ? fmtA16Gray16 : fmtGray16) : (alpha ? fmtA8Gray8 : fmtGray8);
    else
      target = deep ? (alpha ? fmtA16R16G16B16 : fmtR16G16B16) : (alpha ? fmtA8R8G8B8 : fmtR8G8B8);
  }
  ChangeImageFormat(Image, target);
}

bool TJpegXLFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  const TIOFunctions io = CurrentIOTable();
  const std::vector<uint8_t> data = ReadRemainingBytes(io, Handle);
  if (data.empty()) return false;
  std::unique_ptr<JxlDecoder, TDecoderDeleter> decoder(Jxl().JxlDecoderCreate(nullptr));
  if (!decoder) RaiseImagingError("JPEG XL Error: the decoder could not be created.");
  JxlDecoder* dec = decoder.get();
  TCancellableRunner runner(CancelFlag());
  // The Exif and XMP boxes are read only for a load that collects them.
  const bool wantBoxes = MetadataWanted(mkExif) || MetadataWanted(mkXmp);
  int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE;
  if (wantBoxes) events |= JXL_DEC_BOX;
  if (Jxl().JxlDecoderSetParallelRunner(dec, TCancellableRunner::Run, &runner) != JXL_DEC_SUCCESS ||
      Jxl().JxlDecoderSubscribeEvents(dec, events) != JXL_DEC_SUCCESS ||
      (wantBoxes && Jxl().JxlDecoderSetDecompressBoxes(dec, JXL_TRUE) != JXL_DEC_SUCCESS) ||
      Jxl().JxlDecoderSetUnpremultiplyAlpha(dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
      Jxl().JxlDecoderSetInput(dec, data.data(), data.size()) != JXL_DEC_SUCCESS)
    RaiseImagingError("JPEG XL Error: the decoder could not be set up.");
  // The input stays open: a decoder that asks for more than the whole file
  // met a file that ends early.

  JxlBasicInfo info{};
  JxlPixelFormat pixels{};
  TImageFormat format = fmtNone;
  int32_t width = 0, height = 0;
  bool colourRows = false;
  TRowTarget target;
  int64_t heldPixels = 0;
  TBoxCollector boxes(dec);
  // The first image is in; the rest of the file is read only for the boxes
  // that may follow it.
  bool firstDone = false;
  // A frame is being decoded; the input was closed at the end of the file.
  bool imageOpen = false, closed = false;
  for (;;) {
    const JxlDecoderStatus status = Jxl().JxlDecoderProcessInput(dec);
    if (runner.Cancelled()) PollCancel();
    switch (status) {
      case JXL_DEC_ERROR:
        if (closed && !imageOpen) {
          // What follows the images is damaged: the images stand, a box cut
          // short is left out.
          boxes.Abandon();
          return true;
        }
        if (closed) RaiseImagingError("JPEG XL Error while decoding: the file ends before the image does.");
        RaiseImagingError("JPEG XL Error while decoding: the data is damaged or uses a feature the decoder lacks.");
      case JXL_DEC_NEED_MORE_INPUT:
        // Reading boxes, the decoder looks past the last one: the file ends
        // there when the images are complete.
        if (wantBoxes && !closed && !imageOpen && !Images.empty()) {
          closed = true;
          Jxl().JxlDecoderCloseInput(dec);
          break;
        }
        RaiseImagingError("JPEG XL Error while decoding: the file ends before the image does.");
      case JXL_DEC_BASIC_INFO: {
        if (Jxl().JxlDecoderGetBasicInfo(dec, &info) != JXL_DEC_SUCCESS)
          RaiseImagingError("JPEG XL Error while reading the header: the basic info is invalid.");
        // The decoder turns the pixels from the file's orientation: an EXIF
        // orientation must not turn them again.
        if (TMetadataScope::Current()) MarkLoadedUpright();
        // The stored size; orientations 5 to 8 swap width and height.
        uint64_t w = info.xsize, h = info.ysize;
        if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(w, h);
        if (w == 0 || h == 0 || w > uint64_t(INT32_MAX) || h > uint64_t(INT32_MAX))
          RaiseImagingError("JPEG XL image has invalid dimensions.");
        CheckPixelLimit(int64_t(w), int64_t(h));
        width = int32_t(w);
        height = int32_t(h);
        const bool alpha = info.alpha_bits > 0;
        const bool gray = info.num_color_channels == 1;
        if (info.exponent_bits_per_sample > 0) {
          format = gray && !alpha ? fmtR32F : fmtA32B32G32R32F;
          pixels = {format == fmtR32F ? 1u : 4u, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
        } else {
          const bool deep = info.bits_per_sample > 8;
          if (gray)
            format = deep ? (alpha ? fmtA16Gray16 : fmtGray16) : (alpha ? fmtA8Gray8 : fmtGray8);
          else
            format = deep ? (alpha ? fmtA16R16G16B16 : fmtR16G16B16) : (alpha ? fmtA8R8G8B8 : fmtR8G8B8);
          pixels = {uint32_t((gray ? 1 : 3) + (alpha ? 1 : 0)), deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                    JXL_NATIVE_ENDIAN, 0};
          colourRows = !gray;
        }
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        const bool isFloat = info.exponent_bits_per_sample > 0;
        // A lossy file made from a profile that has no colour space of
        // libjxl's own would come out in linear light, which integer samples
        // hold badly and which nothing marks: ask for sRGB (linear light for
        // floating point, as always).
        JxlColorEncoding original;
        if (!info.uses_original_profile &&
            Jxl().JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) !=
                JXL_DEC_SUCCESS) {
          JxlColorEncoding wanted;
          const JXL_BOOL gray = info.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE;
          if (isFloat)
            Jxl().JxlColorEncodingSetToLinearSRGB(&wanted, gray);
          else
            Jxl().JxlColorEncodingSetToSRGB(&wanted, gray);
          if (Jxl().JxlDecoderSetPreferredColorProfile(dec, &wanted) != JXL_DEC_SUCCESS)
            RaiseImagingError("JPEG XL Error while decoding: the colour space was refused.");
        }
        if (MetadataWanted(mkIcc)) AcceptPixelProfile(dec, isFloat);
        break;
      }
      case JXL_DEC_BOX:
        boxes.Start();
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        boxes.More();
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        PollCancel();
        if (firstDone) {
          boxes.Finish();
          return true;
        }
        if (format == fmtNone) RaiseImagingError("JPEG XL Error while decoding: the image comes before its header.");
        // Every frame held counts toward the pixel limit: a small file can
        // repeat a large canvas thousands of times.
        heldPixels += int64_t(width) * height;
        if (MaxPixels() > 0 && heldPixels > MaxPixels())
          RaiseImagingError("JPEG XL animation of %d frames of %d x %d pixels is above the pixel limit of %d pixels.",
                            int64_t(Images.size()) + 1, int64_t(width), int64_t(height), int64_t(MaxPixels()));
        TImageData frame;
        if (!CreateImageUncleared(width, height, format, frame))
          RaiseImagingError("JPEG XL image of %d x %d pixels could not be created.", int64_t(width), int64_t(height));
        Images.push_back(frame);
        TImageData& out = Images.back();
        size_t needed = 0;
        if (Jxl().JxlDecoderImageOutBufferSize(dec, &pixels, &needed) != JXL_DEC_SUCCESS || needed != size_t(out.Size))
          RaiseImagingError("JPEG XL Error while decoding: the frame does not match the image size.");
        JxlDecoderStatus set;
        if (colourRows) {
          target = {static_cast<uint8_t*>(out.Bits), size_t(out.Size) / size_t(height), pixels.num_channels,
                    pixels.data_type == JXL_TYPE_UINT16 ? 2u : 1u};
          set = Jxl().JxlDecoderSetImageOutCallback(dec, &pixels, StoreColourRow, &target);
        } else {
          set = Jxl().JxlDecoderSetImageOutBuffer(dec, &pixels, out.Bits, size_t(out.Size));
        }
        if (set != JXL_DEC_SUCCESS) RaiseImagingError("JPEG XL Error while decoding: the output was refused.");
        imageOpen = true;
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        imageOpen = false;
        if (format == fmtA32B32G32R32F && info.alpha_bits == 0) {
          // Colour without alpha came with an opaque alpha of the decoder's.
          auto* p = static_cast<float*>(Images.back().Bits);
          const size_t count = size_t(width) * size_t(height);
          for (size_t i = 0; i < count; ++i) p[i * 4 + 3] = 1.0f;
        }
        if (OnlyFirstLevel) {
          if (!wantBoxes) return true;
          firstDone = true;
        }
        break;
      case JXL_DEC_SUCCESS:
        boxes.Finish();
        if (Images.empty()) RaiseImagingError("JPEG XL file holds no image.");
        return true;
      default:
        break;
    }
  }
}

bool TJpegXLFileFormat::TranscodeJpegFile(THandle Handle, const std::string& Path, const TImageData& Image) {
  const TIOFunctions io = CurrentIOTable();
  std::vector<uint8_t> jpeg;
  // A source that cannot be read any more is written from its pixels; a
  // cancel still ends the save.
  THandle file = nullptr;
  try {
    file = io.OpenRead(Path.c_str());
    if (file) jpeg = ReadRemainingBytes(io, file);
  } catch (const std::exception&) {
    jpeg.clear();
  }
  if (file) io.Close(file);
  PollCancel();
  int32_t width = 0, height = 0;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || !JpegFrameSize(jpeg, width, height) ||
      width != Image.Width || height != Image.Height)
    return false;
  auto state = std::make_shared<TJxlEncode>();
  CreateEncoder(*state);
  JxlEncoder* enc = state->Encoder;
  if (Jxl().JxlEncoderUseContainer(enc, JXL_TRUE) != JXL_ENC_SUCCESS ||
      Jxl().JxlEncoderStoreJPEGMetadata(enc, JXL_TRUE) != JXL_ENC_SUCCESS)
    RaiseEncoderError("preparing the JPEG recompression", enc);
  JxlEncoderFrameSettings* settings = Jxl().JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (!settings || Jxl().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, FEffort) != JXL_ENC_SUCCESS)
    RaiseEncoderError("preparing the JPEG recompression", enc);
  // JPEG files the recompression does not take (CMYK, arithmetic coding,
  // odd markers) are written from their pixels instead.
  if (Jxl().JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS) return false;
  jpeg = std::vector<uint8_t>();
  FinishEncode(state, Handle);
  return true;
}

namespace {
constexpr float MaxHalfFloat = 65504.0f;
}  // namespace

bool TJpegXLFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  const TImageData& given = Images[size_t(Index)];
  if (FTranscodeJpeg != 0) {
    const std::string source = TSourceFileScope::SourceFileOf(given);
    TCompatibleImage check;
    // Only the image exactly as loaded: no conversion or flattening on the
    // way to this writer.
    if (!source.empty() && MakeCompatible(given, check) && !check.MustBeFreed &&
        TranscodeJpegFile(Handle, source, given))
      return true;
  }

  TCompatibleImage compatible;
  if (!MakeCompatible(given, compatible)) return false;
  const TImageData& src = compatible.Image;
  TImageFormatInfo srcInfo;
  QueryFormatInfo(src.Format, srcInfo);
  const bool gray = IsGrayFormat(src.Format);
  const bool isFloat = src.Format == fmtR32F || src.Format == fmtA32B32G32R32F;
  const bool wide = src.Format == fmtGray16 || src.Format == fmtA16Gray16 || src.Format == fmtR16G16B16 ||
                    src.Format == fmtA16R16G16B16;
  const bool alpha = srcInfo.HasAlphaChannel;
  const float distance = DistanceFor(FQuality, FDistance, FLossless != 0);
  const bool lossless = distance == 0.0f;

  auto state = std::make_shared<TJxlEncode>();
  CreateEncoder(*state);
  JxlEncoder* enc = state->Encoder;
  JxlBasicInfo info;
  Jxl().JxlEncoderInitBasicInfo(&info);
  info.xsize = uint32_t(src.Width);
  info.ysize = uint32_t(src.Height);
  info.bits_per_sample = isFloat ? 32 : wide ? 16 : 8;
  info.exponent_bits_per_sample = isFloat ? 8 : 0;
  info.num_color_channels = gray ? 1 : 3;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? info.bits_per_sample : 0;
  info.alpha_exponent_bits = alpha ? info.exponent_bits_per_sample : 0;
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  const std::string* exif = ExifForSave();
  const std::string* xmp = XmpForSave();
  const std::string* icc = isFloat ? nullptr : IccForSave(gray);
  // The EXIF orientation goes into the file's own, which viewers follow.
  if (exif) info.orientation = JxlOrientation(ExifOrientation(*exif));
  if (Jxl().JxlEncoderSetBasicInfo(enc, &info) != JXL_ENC_SUCCESS) RaiseEncoderError("preparing the image", enc);
  // A profile the encoder cannot read its colorants from is left out: the
  // picture is still written, as sRGB.
  if (!icc ||
      Jxl().JxlEncoderSetICCProfile(enc, reinterpret_cast<const uint8_t*>(icc->data()), icc->size()) != JXL_ENC_SUCCESS) {
    JxlColorEncoding colour;
    // Floating-point pixels hold linear light; the others are sRGB.
    if (isFloat)
      Jxl().JxlColorEncodingSetToLinearSRGB(&colour, gray ? JXL_TRUE : JXL_FALSE);
    else
      Jxl().JxlColorEncodingSetToSRGB(&colour, gray ? JXL_TRUE : JXL_FALSE);
    if (Jxl().JxlEncoderSetColorEncoding(enc, &colour) != JXL_ENC_SUCCESS) RaiseEncoderError("preparing the image", enc);
  }
  if (exif || xmp) {
    if (Jxl().JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS) RaiseEncoderError("adding the metadata", enc);
    if (exif) {
      // The box starts with the offset of the TIFF header after these four
      // bytes: none.
      std::string box(4, '\0');
      box += *exif;
      if (Jxl().JxlEncoderAddBox(enc, "Exif", reinterpret_cast<const uint8_t*>(box.data()), box.size(), JXL_FALSE) !=
          JXL_ENC_SUCCESS)
        RaiseEncoderError("adding the metadata", enc);
    }
    if (xmp && Jxl().JxlEncoderAddBox(enc, "xml ", reinterpret_cast<const uint8_t*>(xmp->data()), xmp->size(), JXL_FALSE) !=
                   JXL_ENC_SUCCESS)
      RaiseEncoderError("adding the metadata", enc);
  }
  JxlEncoderFrameSettings* settings = Jxl().JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (!settings || Jxl().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, FEffort) != JXL_ENC_SUCCESS)
    RaiseEncoderError("preparing the image", enc);
  if (lossless) {
    if (Jxl().JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS) RaiseEncoderError("preparing the image", enc);
  } else if (Jxl().JxlEncoderSetFrameDistance(settings, distance) != JXL_ENC_SUCCESS) {
    RaiseEncoderError("preparing the image", enc);
  }

  const size_t channels = size_t(srcInfo.ChannelCount);
  const JxlPixelFormat pixels{uint32_t(channels), isFloat ? JXL_TYPE_FLOAT : wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                              JXL_NATIVE_ENDIAN, 0};
  JxlEncoderStatus added;
  if (isFloat && !lossless) {
    // The lossy encoder works on finite light: not-a-number becomes 0 and
    // every sample is held within the range of half floats, the widest
    // that viewers of such files expect. (Libjxl stops the program on
    // samples it cannot weigh.) Lossless files keep every bit.
    std::vector<float> finite(size_t(src.Size) / sizeof(float));
    const auto* s = static_cast<const float*>(src.Bits);
    for (size_t i = 0; i < finite.size(); ++i) {
      if (i % (size_t(src.Width) * channels * BandRows) == 0) PollCancel();
      const float v = s[i];
      finite[i] = std::isnan(v) ? 0.0f : std::clamp(v, -MaxHalfFloat, MaxHalfFloat);
    }
    added = Jxl().JxlEncoderAddImageFrame(settings, &pixels, finite.data(), src.Size);
  } else if (gray || isFloat) {
    // Gray (and alpha) and R, G, B, A floats are in the encoder's order.
    added = Jxl().JxlEncoderAddImageFrame(settings, &pixels, src.Bits, size_t(src.Size));
  } else {
    // B, G, R(, A) rows become R, G, B(, A), a band at a time.
    std::vector<uint8_t> rgb(size_t(src.Size));
    const size_t rowBytes = size_t(src.Size) / size_t(src.Height);
    const size_t rowSamples = size_t(src.Width) * channels;
    for (int32_t y = 0; y < src.Height; ++y) {
      if (y % BandRows == 0) PollCancel();
      const size_t offset = size_t(y) * rowBytes;
      if (wide) {
        const auto* s = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(src.Bits) + offset);
        auto* d = reinterpret_cast<uint16_t*>(rgb.data() + offset);
        for (size_t i = 0; i < rowSamples; i += channels) {
          d[i] = s[i + 2];
          d[i + 1] = s[i + 1];
          d[i + 2] = s[i];
          if (channels == 4) d[i + 3] = s[i + 3];
        }
      } else {
        const uint8_t* s = static_cast<const uint8_t*>(src.Bits) + offset;
        uint8_t* d = rgb.data() + offset;
        for (size_t i = 0; i < rowSamples; i += channels) {
          d[i] = s[i + 2];
          d[i + 1] = s[i + 1];
          d[i + 2] = s[i];
          if (channels == 4) d[i + 3] = s[i + 3];
        }
      }
    }
    PollCancel();
    added = Jxl().JxlEncoderAddImageFrame(settings, &pixels, rgb.data(), rgb.size());
  }
  if (added != JXL_ENC_SUCCESS) RaiseEncoderError("adding the image", enc);
  PollCancel();
  FinishEncode(state, Handle);
  return true;
}

}  // namespace Imaging
