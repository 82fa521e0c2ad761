// WebP handler over libwebp, libwebpdemux and libwebpmux.
//
// Loading reads the whole file into memory (a WebP file is one RIFF chunk
// whose parts may come in any order), takes the canvas size from the headers
// and applies the pixel limit before any pixel memory exists. Stills are then
// decoded by the incremental decoder straight into the image, fed in slices
// so that a cancel is seen between slices; animations are composed frame by
// frame by the animation decoder, with a cancel seen between frames.
//
// Saving imports the rows (B, G, R[, A]) into the encoder's picture, as
// ARGB for lossless coding or converted to YUV at once for lossy coding,
// without a copy of them. The encode itself runs through RunCancellable, so
// a cancel ends a save at once even during the long stages of the lossless
// encoder, between which libwebp's progress hook then stops it. libwebp is
// a C library: nothing of ours that may raise runs inside it.
#include "ImagingWebp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "ImagingCodecWork.h"

namespace Imaging {

namespace {

// Bytes handed to the incremental decoder per call: at least this many, and
// at most a 32nd of the file, so that the work behind one slice stays far
// below the time a cancel may take while the lossless decoder, which goes
// back a few rows whenever a slice ends inside them, repeats little.
constexpr size_t MinDecodeSlice = 64 * 1024;
constexpr size_t DecodeSlices = 32;

const char* DecodeStatusText(VP8StatusCode Status) {
  switch (Status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the data ends before the image does";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    default:
      return "unknown error";
  }
}

const char* EncodeErrorText(WebPEncodingError Error) {
  switch (Error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "out of memory while flushing bits";
    case VP8_ENC_ERROR_NULL_PARAMETER:
      return "a parameter is missing";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION:
      return "the configuration is invalid";
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "the picture's width or height is invalid";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
      return "the first partition is larger than 512 KiB";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "a partition is larger than 16 MiB";
    case VP8_ENC_ERROR_BAD_WRITE:
      return "the bytes could not be written";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "the file would be larger than 4 GiB";
    case VP8_ENC_ERROR_USER_ABORT:
      return "aborted";
    default:
      return "unknown error";
  }
}

[[noreturn]] void RaiseDecodeError(VP8StatusCode Status) {
  RaiseImagingError("WebP decoding failed: %s (status %d).", DecodeStatusText(Status), int(Status));
}

// Reads from the handle's position to its end. As soon as the bytes read
// hold the headers, the canvas size meets the pixel limit: a file announcing
// a huge image is refused after its first block, before the rest is read and
// before any pixel memory exists.
std::vector<uint8_t> ReadRemaining(const TIOFunctions& IO, THandle Handle, WebPBitstreamFeatures& Features) {
  const int64_t start = IO.Tell(Handle);
  const int64_t total = MeasureHandleSize(IO, Handle);
  std::vector<uint8_t> data;
  if (total > start) data.reserve(size_t(std::min<int64_t>(total - start, MaxImageSize)));
  bool known = false;
  uint8_t block[64 * 1024];
  for (;;) {
    PollCancel();
    int32_t count = IO.Read(Handle, block, int32_t(sizeof block));
    if (count <= 0) break;
    data.insert(data.end(), block, block + count);
    if (data.size() > size_t(MaxImageSize)) RaiseImagingError("WebP file is too large.");
    if (!known) {
      VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &Features);
      if (status == VP8_STATUS_OK) {
        if (Features.width <= 0 || Features.height <= 0) RaiseDecodeError(VP8_STATUS_BITSTREAM_ERROR);
        CheckPixelLimit(Features.width, Features.height);
        known = true;
      } else if (status != VP8_STATUS_NOT_ENOUGH_DATA) {
        RaiseDecodeError(status);
      }
    }
  }
  if (!known) RaiseDecodeError(VP8_STATUS_NOT_ENOUGH_DATA);
  return data;
}

// Owns an incremental decoder.
struct TIDecoder {
  WebPIDecoder* Ptr = nullptr;
  ~TIDecoder() {
    if (Ptr) WebPIDelete(Ptr);
  }
};

struct TAnimDecoder {
  WebPAnimDecoder* Ptr = nullptr;
  ~TAnimDecoder() {
    if (Ptr) WebPAnimDecoderDelete(Ptr);
  }
};

// Releases what a failed load had made.
struct TImageGuard {
  TDynImageDataArray& Images;
  bool Keep = false;
  ~TImageGuard() {
    if (!Keep) ReleaseImageArray(Images);
  }
};

void DecodeStill(const std::vector<uint8_t>& Data, const WebPBitstreamFeatures& Features, TImageData& Image) {
  const bool alpha = Features.has_alpha != 0;
  if (!CreateImageUncleared(Features.width, Features.height, alpha ? fmtA8R8G8B8 : fmtR8G8B8, Image))
    RaiseImagingError("WebP image of %d x %d pixels could not be created.", Features.width, Features.height);

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) RaiseDecodeError(VP8_STATUS_INVALID_PARAM);
  // Our rows are B, G, R[, A], top-down without gaps: the decoder writes
  // them in place.
  config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = static_cast<uint8_t*>(Image.Bits);
  config.output.u.RGBA.stride = Image.Width * (alpha ? 4 : 3);
  config.output.u.RGBA.size = size_t(Image.Size);

  TIDecoder decoder;
  decoder.Ptr = WebPIDecode(nullptr, 0, &config);
  if (!decoder.Ptr) RaiseDecodeError(VP8_STATUS_OUT_OF_MEMORY);
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  size_t given = 0;
  const size_t slice = std::max(MinDecodeSlice, Data.size() / DecodeSlices);
  while (status == VP8_STATUS_SUSPENDED && given < Data.size()) {
    PollCancel();
    given = std::min(Data.size(), given + slice);
    // The decoder reads the growing buffer in place, copying nothing.
    status = WebPIUpdate(decoder.Ptr, Data.data(), given);
  }
  if (status != VP8_STATUS_OK) RaiseDecodeError(status);
}

void DecodeAnimation(const std::vector<uint8_t>& Data, const WebPBitstreamFeatures& Features,
                     TDynImageDataArray& Images, bool OnlyFirstLevel) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) RaiseDecodeError(VP8_STATUS_INVALID_PARAM);
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  WebPData webpData{Data.data(), Data.size()};
  TAnimDecoder decoder;
  decoder.Ptr = WebPAnimDecoderNew(&webpData, &options);
  if (!decoder.Ptr) RaiseImagingError("WebP animation could not be read: its chunks are invalid or incomplete.");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.Ptr, &info)) RaiseDecodeError(VP8_STATUS_INVALID_PARAM);
  if (int64_t(info.canvas_width) != Features.width || int64_t(info.canvas_height) != Features.height)
    RaiseDecodeError(VP8_STATUS_BITSTREAM_ERROR);
  const int64_t canvasPixels = int64_t(info.canvas_width) * info.canvas_height;
  int64_t heldPixels = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder.Ptr)) {
    PollCancel();
    // Every frame held counts toward the pixel limit: a small file can
    // repeat a large canvas thousands of times.
    heldPixels += canvasPixels;
    if (MaxPixels() > 0 && heldPixels > MaxPixels())
      RaiseImagingError("WebP animation of %d frames of %d x %d pixels is above the pixel limit of %d pixels.",
                        int64_t(Images.size()) + 1, int64_t(info.canvas_width), int64_t(info.canvas_height),
                        int64_t(MaxPixels()));
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.Ptr, &canvas, &timestamp) || !canvas)
      RaiseImagingError("WebP animation frame %d could not be decoded.", int64_t(Images.size()) + 1);
    TImageData frame;
    if (!CreateImageUncleared(int32_t(info.canvas_width), int32_t(info.canvas_height), fmtA8R8G8B8, frame))
      RaiseImagingError("WebP image of %d x %d pixels could not be created.", int64_t(info.canvas_width),
                        int64_t(info.canvas_height));
    std::memcpy(frame.Bits, canvas, size_t(frame.Size));
    Images.push_back(frame);
    if (OnlyFirstLevel) break;
  }
  if (Images.empty()) RaiseImagingError("WebP animation has no frames.");
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

// One still being encoded. Only the encoder runs through RunCancellable:
// libwebp reports progress (and can be stopped) only between stages of its
// work, and some stages of the lossless encoder take seconds on a large
// picture. On a cancel the caller leaves at once and sets Abort, so that the
// encoder stops at its next progress report; the state, which owns the
// picture and the output, is freed by whichever side lets go last.
struct TWebPEncode {
  WebPConfig Config;
  WebPPicture Pic;
  WebPMemoryWriter Output;
  std::atomic<bool> Abort{false};
  int Ok = 0;
  TWebPEncode() {
    WebPPictureInit(&Pic);
    WebPMemoryWriterInit(&Output);
  }
  ~TWebPEncode() {
    WebPPictureFree(&Pic);
    WebPMemoryWriterClear(&Output);
  }
  TWebPEncode(const TWebPEncode&) = delete;
  TWebPEncode& operator=(const TWebPEncode&) = delete;
};

int EncodeProgress(int, const WebPPicture* Picture) {
  return static_cast<const TWebPEncode*>(Picture->user_data)->Abort ? 0 : 1;
}

struct TPicture {
  WebPPicture Pic;
  TPicture() { WebPPictureInit(&Pic); }
  ~TPicture() { WebPPictureFree(&Pic); }
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;
};

struct TAnimEncoder {
  WebPAnimEncoder* Ptr = nullptr;
  WebPData Output{};
  ~TAnimEncoder() {
    if (Ptr) WebPAnimEncoderDelete(Ptr);
    WebPDataClear(&Output);
  }
};

// Fills Picture (ARGB, or YUV made at once) from an A8R8G8B8 or R8G8B8 image.
void ImportPicture(const TImageData& Image, WebPPicture& Picture, bool UseArgb) {
  Picture.width = Image.Width;
  Picture.height = Image.Height;
  Picture.use_argb = UseArgb ? 1 : 0;
  const auto* bits = static_cast<const uint8_t*>(Image.Bits);
  int ok = Image.Format == fmtA8R8G8B8 ? WebPPictureImportBGRA(&Picture, bits, Image.Width * 4)
                                        : WebPPictureImportBGR(&Picture, bits, Image.Width * 3);
  if (!ok) RaiseImagingError("WebP encoding failed: %s.", EncodeErrorText(Picture.error_code));
}

void CheckDimensions(const TImageData& Image) {
  if (Image.Width > WebPMaxDimension || Image.Height > WebPMaxDimension)
    RaiseImagingError("Image of %d x %d pixels is too large for a WebP file (at most %d x %d).", Image.Width,
                      Image.Height, WebPMaxDimension, WebPMaxDimension);
}

}  // namespace

// ---------------------------------------------------------------------------
// TWebPFileFormat
// ---------------------------------------------------------------------------

TWebPFileFormat::TWebPFileFormat() {
  FName = "WebP Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = true;
  FSupportedFormats = TImageFormats{fmtA8R8G8B8, fmtR8G8B8};
  SetMaskList("*.webp");
  RegisterOptionVariable(OptWebPQuality, &FQuality);
  RegisterOptionVariable(OptWebPLossless, &FLossless);
  RegisterOptionVariable(OptWebPEffort, &FEffort);
}

void TWebPFileFormat::CheckOptionsValidity() {
  if (FQuality < 1 || FQuality > 100) FQuality = DefaultQuality;
  if (FEffort < 0 || FEffort > 6) FEffort = DefaultEffort;
}

bool TWebPFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = CurrentIOTable();
  uint8_t header[12];
  int32_t count = std::max<int32_t>(io.Read(Handle, header, sizeof header), 0);
  io.Seek(Handle, -count, smFromCurrent);
  return count == int32_t(sizeof header) && std::memcmp(header, "RIFF", 4) == 0 &&
         std::memcmp(header + 8, "WEBP", 4) == 0;
}

void TWebPFileFormat::ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info) {
  // The palette of an indexed image always may carry alpha: it matters only
  // when a pixel uses a translucent entry.
  bool alpha = Info.IsIndexed ? PaletteAlphaInUse(Image) : Info.HasAlphaChannel;
  ChangeImageFormat(Image, alpha ? fmtA8R8G8B8 : fmtR8G8B8);
}

namespace {

// The ICCP, EXIF and XMP chunks of a file, for the metadata scope.
void ReadMetadataChunks(const std::vector<uint8_t>& Data) {
  if (!TMetadataScope::Current()) return;
  WebPData webpData{Data.data(), Data.size()};
  WebPDemuxer* demux = WebPDemux(&webpData);
  if (!demux) return;
  const struct {
    const char* Id;
    TMetadataKind Kind;
  } chunks[] = {{"EXIF", mkExif}, {"XMP ", mkXmp}, {"ICCP", mkIcc}};
  for (const auto& c : chunks) {
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux, c.Id, 1, &it)) continue;
    if (MetadataWanted(c.Kind) && MetadataBlockFits(c.Kind, it.chunk.size)) {
      if (c.Kind == mkExif) AcceptExif(it.chunk.bytes, it.chunk.size);
      if (c.Kind == mkXmp) AcceptXmp(it.chunk.bytes, it.chunk.size);
      if (c.Kind == mkIcc) AcceptIcc(it.chunk.bytes, it.chunk.size);
    }
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
}

// Writes the encoded file, with the metadata a save on this thread carries
// added as ICCP, EXIF and XMP chunks (the extended format) when there is
// any.
void WriteWithMetadata(const TIOFunctions& IO, THandle Handle, const uint8_t* Bytes, size_t Size) {
  const std::string* icc = IccForSave(false);
  const std::string* exif = ExifForSave();
  const std::string* xmp = XmpForSave();
  WebPData assembled{nullptr, 0};
  if (icc || exif || xmp) {
    WebPData input{Bytes, Size};
    WebPMux* mux = WebPMuxCreate(&input, 1);
    bool ok = mux != nullptr;
    auto set = [&](const char* Id, const std::string* Block) {
      if (!ok || !Block) return;
      WebPData chunk{reinterpret_cast<const uint8_t*>(Block->data()), Block->size()};
      ok = WebPMuxSetChunk(mux, Id, &chunk, 1) == WEBP_MUX_OK;
    };
    set("ICCP", icc);
    set("EXIF", exif);
    set("XMP ", xmp);
    ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    if (mux) WebPMuxDelete(mux);
    if (!ok) {
      WebPDataClear(&assembled);
      RaiseImagingError("WebP encoding failed: %s.", EncodeErrorText(VP8_ENC_ERROR_OUT_OF_MEMORY));
    }
    Bytes = assembled.bytes;
    Size = assembled.size;
  }
  const int32_t size = int32_t(std::min<size_t>(Size, size_t(MaxImageSize)));
  const bool written = size_t(size) == Size && IO.Write(Handle, Bytes, size) == size;
  WebPDataClear(&assembled);
  if (!written) RaiseImagingError("WebP encoding failed: %s.", EncodeErrorText(VP8_ENC_ERROR_BAD_WRITE));
}

}  // namespace

bool TWebPFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel) {
  TIOFunctions io = CurrentIOTable();
  WebPBitstreamFeatures features;
  std::vector<uint8_t> data = ReadRemaining(io, Handle, features);
  // The incremental decoder stops once the image is complete; a file that
  // ends before the size its RIFF header announces is damaged all the same,
  // as every other decoder of the format says.
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0) RaiseDecodeError(VP8_STATUS_BITSTREAM_ERROR);
  const uint64_t announced =
      uint64_t(data[4]) | uint64_t(data[5]) << 8 | uint64_t(data[6]) << 16 | uint64_t(data[7]) << 24;
  if (announced + 8 > data.size()) RaiseDecodeError(VP8_STATUS_NOT_ENOUGH_DATA);

  ReadMetadataChunks(data);
  TImageGuard guard{Images};
  Images.clear();
  if (features.has_animation) {
    DecodeAnimation(data, features, Images, OnlyFirstLevel);
  } else {
    Images.resize(1);
    DecodeStill(data, features, Images[0]);
  }
  guard.Keep = true;
  return true;
}

bool TWebPFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t) {
  const TIOFunctions io = CurrentIOTable();
  WebPConfig config;
  if (!WebPConfigInit(&config)) RaiseImagingError("WebP encoder could not be initialized.");
  config.quality = float(FQuality);
  config.method = FEffort;
  config.lossless = FLossless ? 1 : 0;
  // Lossless means every byte back, also the colour of transparent pixels.
  config.exact = FLossless ? 1 : 0;
  if (!WebPValidateConfig(&config)) RaiseImagingError("WebP encoding failed: %s.",
                                                      EncodeErrorText(VP8_ENC_ERROR_INVALID_CONFIGURATION));

  if (FFirstIdx == FLastIdx) {
    auto job = std::make_shared<TWebPEncode>();
    {
      // The picture is made here, from the image itself: lossless coding
      // works on ARGB, lossy on YUV, into which the rows are converted at
      // once. A converted copy of the image is released before the encode.
      TCompatibleImage compatible;
      if (!MakeCompatible(Images[size_t(FFirstIdx)], compatible)) return false;
      CheckDimensions(compatible.Image);
      ImportPicture(compatible.Image, job->Pic, config.lossless != 0);
    }
    PollCancel();
    job->Config = config;
    job->Pic.writer = WebPMemoryWrite;
    job->Pic.custom_ptr = &job->Output;
    job->Pic.progress_hook = EncodeProgress;
    job->Pic.user_data = job.get();
    try {
      RunCancellable(job, [](TWebPEncode& S) { S.Ok = WebPEncode(&S.Config, &S.Pic); });
    } catch (...) {
      job->Abort = true;
      throw;
    }
    if (!job->Ok) RaiseImagingError("WebP encoding failed: %s.", EncodeErrorText(job->Pic.error_code));
    WriteWithMetadata(io, Handle, job->Output.mem, job->Output.size);
    return true;
  }

  // Several images: an animation on a canvas as large as the largest of
  // them, each frame in its top left corner on transparent black.
  int32_t canvasWidth = 0, canvasHeight = 0;
  for (int32_t i = FFirstIdx; i <= FLastIdx; ++i) {
    canvasWidth = std::max(canvasWidth, Images[size_t(i)].Width);
    canvasHeight = std::max(canvasHeight, Images[size_t(i)].Height);
  }
  TImageData canvasSize{};
  canvasSize.Width = canvasWidth;
  canvasSize.Height = canvasHeight;
  CheckDimensions(canvasSize);
  WebPAnimEncoderOptions animOptions;
  if (!WebPAnimEncoderOptionsInit(&animOptions)) RaiseImagingError("WebP encoder could not be initialized.");
  TAnimEncoder encoder;
  encoder.Ptr = WebPAnimEncoderNew(canvasWidth, canvasHeight, &animOptions);
  if (!encoder.Ptr) RaiseImagingError("WebP encoding failed: %s.", EncodeErrorText(VP8_ENC_ERROR_OUT_OF_MEMORY));
  int timestamp = 0;
  for (int32_t i = FFirstIdx; i <= FLastIdx; ++i) {
    PollCancel();
    TImageData frame{};
    if (!CreateImage(canvasWidth, canvasHeight, fmtA8R8G8B8, frame))
      RaiseImagingError("WebP image of %d x %d pixels could not be created.", canvasWidth, canvasHeight);
    TPicture picture;
    try {
      TImageData source{};
      if (!DuplicateImage(Images[size_t(i)], source)) RaiseImagingError("WebP frame %d is not valid.", i + 1);
      ChangeImageFormat(source, fmtA8R8G8B8);
      CopyImageRect(source, 0, 0, source.Width, source.Height, frame, 0, 0);
      ReleaseImage(source);
      ImportPicture(frame, picture.Pic, true);
    } catch (...) {
      ReleaseImage(frame);
      throw;
    }
    ReleaseImage(frame);
    if (!WebPAnimEncoderAdd(encoder.Ptr, &picture.Pic, timestamp, &config))
      RaiseImagingError("WebP encoding failed: %s.", WebPAnimEncoderGetError(encoder.Ptr));
    timestamp += FrameDuration;
  }
  if (!WebPAnimEncoderAdd(encoder.Ptr, nullptr, timestamp, nullptr) ||
      !WebPAnimEncoderAssemble(encoder.Ptr, &encoder.Output))
    RaiseImagingError("WebP encoding failed: %s.", WebPAnimEncoderGetError(encoder.Ptr));
  WriteWithMetadata(io, Handle, encoder.Output.bytes, encoder.Output.size);
  return true;
}

}  // namespace Imaging
