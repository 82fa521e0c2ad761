// The imaging core: image operations, error raising, the file format
// framework with its registry, and the numbered options.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ImagingFormats.h"
#include "ImagingIO.h"
#include "ImagingMetadata.h"
#include "ImagingTypes.h"

namespace Imaging {

// ---------------------------------------------------------------------------
// Start-up and shutdown (ImagingFramework.cpp)
// ---------------------------------------------------------------------------

// Fills the I/O tables, registers every handler in the fixed order, builds the
// pixel format table and binds the core options. Safe to call repeatedly.
void InitImaging();
// Frees the option table and stack, every handler and the registry.
void FreeImaging();

// ---------------------------------------------------------------------------
// Message formatting and error raising (ImagingUtility.cpp)
// ---------------------------------------------------------------------------

// One argument of a message pattern.
struct TFormatArg {
  std::variant<int64_t, double, std::string, const void*> Value;
  TFormatArg(int V) : Value(int64_t(V)) {}
  TFormatArg(long V) : Value(int64_t(V)) {}
  TFormatArg(long long V) : Value(int64_t(V)) {}
  TFormatArg(unsigned V) : Value(int64_t(V)) {}
  TFormatArg(unsigned long V) : Value(int64_t(V)) {}
  TFormatArg(double V) : Value(V) {}
  TFormatArg(const char* V) : Value(std::string(V)) {}
  TFormatArg(const std::string& V) : Value(V) {}
  TFormatArg(const void* V) : Value(V) {}
};

// Fills a pattern with arguments. Supported: %s, %d, %u, %x, %X, %p (16
// upper-case hex digits), %.0n (integer with thousands separators), %%.
std::string FormatText(const char* Pattern, std::initializer_list<TFormatArg> Args = {});

// The message of the exception being handled, or empty outside a handler.
std::string CurrentExceptionMessage();

// Raises EImagingError with the filled pattern; inside an exception handler
// " Exception Message: " and the handled exception's message are appended.
[[noreturn]] void RaiseImagingErrorText(const std::string& Message);
template <typename... TArgs>
[[noreturn]] void RaiseImagingError(const char* Pattern, const TArgs&... Args) {
  RaiseImagingErrorText(FormatText(Pattern, {TFormatArg(Args)...}));
}

// Rounds to nearest with ties to even (the current rounding mode is never
// changed by the core).
int32_t RoundToInt(double Value);
int32_t RoundToInt(long double Value);
int32_t RoundToInt(float Value);

// ---------------------------------------------------------------------------
// Image lifecycle and manipulation (ImagingImage.cpp, ImagingResample.cpp)
// ---------------------------------------------------------------------------

enum TResizeFilter : int32_t { rfNearest = 0, rfBilinear = 1, rfBicubic = 2 };

enum TSampleKernel : int32_t {
  skBox = 0,
  skTriangle = 1,
  skCosine = 2,
  skHermite = 3,
  skQuadratic = 4,
  skGaussian = 5,
  skSpline = 6,
  skLanczos3 = 7,
  skMitchell = 8,
  skCatmullRom = 9,
};

using TFilterFunction = float (*)(float Value);

struct TPointRec {
  int32_t Pos;
  float Weight;
};
using TCluster = std::vector<TPointRec>;
using TMappingTable = std::vector<TCluster>;

// Kernel function and support radius of a sampling kernel.
TFilterFunction SampleKernelFunction(TSampleKernel Kernel);
float SampleKernelRadius(TSampleKernel Kernel);

// Contributions for DstCount destination pixels (one cluster each, counted
// from the start of the destination range) from source [SrcLow, SrcLow +
// SrcCount) of a source SrcImageSize long.
TMappingTable BuildMappingTable(int32_t DstCount, int32_t SrcLow, int32_t SrcCount, int32_t SrcImageSize,
                                TFilterFunction Filter, float Radius, bool WrapEdges);
// Column and row tables of a stretch.
void BuildSampleMap(int32_t SrcWidth, int32_t SrcHeight, int32_t DstWidth, int32_t DstHeight, int32_t SrcImageWidth,
                    int32_t SrcImageHeight, int32_t SrcX, int32_t SrcY, TFilterFunction Filter, float Radius,
                    bool WrapEdges, TMappingTable& MapX, TMappingTable& MapY, int32_t& XMin, int32_t& XMax);
// Filtered resampling of a rectangle onto a rectangle of another image of the
// same (non-indexed, non-special) format.
void StretchResample(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                     TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight,
                     TSampleKernel Kernel, bool WrapEdges = false);
// StretchResample of a whole source of SrcWidth x SrcHeight pixels onto the
// whole of Dst (without wrapped edges), fed the source rows a band after
// another: each row of Dst is made as soon as its source rows are in, from
// a window of the few rows it takes, so the source never exists whole. Dst
// gets the pixels StretchResample gives. For the formats Takes accepts
// (8-bit channels, at most 4 bytes a pixel).
class TRowResampler {
public:
  TRowResampler(int32_t SrcWidth, int32_t SrcHeight, TImageData& Dst, TSampleKernel Kernel);
  ~TRowResampler();
  TRowResampler(const TRowResampler&) = delete;
  TRowResampler& operator=(const TRowResampler&) = delete;
  static bool Takes(TImageFormat Format);
  // The next Count rows of the source, packed in Dst's format.
  void AddRows(const uint8_t* Rows, int32_t Count);

private:
  struct TState;
  std::unique_ptr<TState> F;
};
// Nearest-neighbour stretch in 16.16 fixed point between two images of one
// (non-special) format; both rectangles must lie inside their images.
void StretchNearest(const TImageData& Src, int32_t SrcX, int32_t SrcY, int32_t SrcWidth, int32_t SrcHeight,
                    TImageData& Dst, int32_t DstX, int32_t DstY, int32_t DstWidth, int32_t DstHeight);

void ResetImage(TImageData& Image);
bool CreateImage(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image);
// As CreateImage, for an image its caller writes whole before anything reads
// it: the pixels start undefined (a palette still starts zero).
bool CreateImageUncleared(int32_t Width, int32_t Height, TImageFormat Format, TImageData& Image);
bool IsValidImage(const TImageData& Image);
void ReleaseImage(TImageData& Image);
void ReleaseImageArray(TDynImageDataArray& Images);

// The image a handler writes (TImageFileFormat::MakeCompatible): the
// caller's image itself, or a converted copy released with this object.
struct TCompatibleImage {
  TImageData Image;
  bool MustBeFreed = false;
  TCompatibleImage() = default;
  ~TCompatibleImage() {
    if (MustBeFreed) ReleaseImage(Image);
  }
  TCompatibleImage(const TCompatibleImage&) = delete;
  TCompatibleImage& operator=(const TCompatibleImage&) = delete;
};
bool AreValidImages(const TDynImageDataArray& Images);
bool DuplicateImage(const TImageData& Source, TImageData& Target);

bool FlipVertical(TImageData& Image);
bool FlipHorizontal(TImageData& Image);
bool ExchangeChannels(TImageData& Image, int32_t First, int32_t Second);
bool CopyImageRect(const TImageData& Source, int32_t X, int32_t Y, int32_t Width, int32_t Height, TImageData& Target,
                   int32_t TargetX, int32_t TargetY);
bool FillImageRect(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* Value);
bool ReplaceImageColor(TImageData& Image, int32_t X, int32_t Y, int32_t Width, int32_t Height, const void* OldValue,
                       const void* NewValue);
bool StretchImageRect(const TImageData& Source, int32_t X, int32_t Y, int32_t Width, int32_t Height,
                      TImageData& Target, int32_t TargetX, int32_t TargetY, int32_t TargetWidth,
                      int32_t TargetHeight, TResizeFilter Filter);
bool ScaleImage(TImageData& Image, int32_t Width, int32_t Height, TResizeFilter Filter);
bool MapToPalette(TImageData& Image, const TColor32Rec* Palette, int32_t Count);

TColor32Rec ReadPixel32(const TImageData& Image, int32_t X, int32_t Y);
void WritePixel32(TImageData& Image, int32_t X, int32_t Y, const TColor32Rec& Color);
TColorFPRec ReadPixelFP(const TImageData& Image, int32_t X, int32_t Y);
void WritePixelFP(TImageData& Image, int32_t X, int32_t Y, const TColorFPRec& Color);

int32_t NearestPaletteIndex(const TColor32Rec* Palette, int32_t Count, const TColor32Rec& Color);
void MakeGrayPalette(TColor32Rec* Palette, int32_t Count);
void MakeBitPalette(TColor32Rec* Palette, int32_t Count, int32_t RedBits, int32_t GreenBits, int32_t BlueBits,
                    uint8_t Alpha);
void ExchangePaletteChannels(TColor32Rec* Palette, int32_t Count, int32_t First, int32_t Second);
// True when some pixel of an Index8 image uses a palette entry that is not
// fully opaque (entries no pixel uses do not count).
bool PaletteAlphaInUse(const TImageData& Image);

std::string DescribeImage(const TImageData& Image);

// ---------------------------------------------------------------------------
// Options (ImagingFramework.cpp)
// ---------------------------------------------------------------------------

constexpr int32_t OptJpegQuality = 10;
constexpr int32_t OptJpegProgressive = 11;
constexpr int32_t OptBitmapRLE = 12;
constexpr int32_t OptTargaRLE = 13;
constexpr int32_t OptDdsLoadedCubeMap = 14;
constexpr int32_t OptDdsLoadedVolume = 15;
constexpr int32_t OptDdsLoadedMipMapCount = 16;
constexpr int32_t OptDdsLoadedDepth = 17;
constexpr int32_t OptDdsSaveCubeMap = 18;
constexpr int32_t OptDdsSaveVolume = 19;
constexpr int32_t OptDdsSaveMipMapCount = 20;
constexpr int32_t OptDdsSaveDepth = 21;
constexpr int32_t OptPngPreFilter = 25;
constexpr int32_t OptPngCompressLevel = 26;
constexpr int32_t OptPngLoadAnimated = 27;
constexpr int32_t OptMngLossyCompression = 28;
constexpr int32_t OptMngLossyAlpha = 29;
constexpr int32_t OptMngPreFilter = 30;
constexpr int32_t OptMngCompressLevel = 31;
constexpr int32_t OptMngQuality = 32;
constexpr int32_t OptMngProgressive = 33;
constexpr int32_t OptJngLossyAlpha = 40;
constexpr int32_t OptJngPreFilter = 41;
constexpr int32_t OptJngCompressLevel = 42;
constexpr int32_t OptJngQuality = 43;
constexpr int32_t OptJngProgressive = 44;
constexpr int32_t OptPgmSaveBinary = 50;
constexpr int32_t OptPpmSaveBinary = 51;
constexpr int32_t OptJpeg2000Quality = 55;
constexpr int32_t OptJpeg2000CodeStreamOnly = 56;
constexpr int32_t OptGifLoadAnimated = 56;
constexpr int32_t OptJpeg2000Lossless = 57;
constexpr int32_t OptTiffCompression = 65;
constexpr int32_t OptPsdSaveAsLayer = 70;
constexpr int32_t OptColorReductionMask = 128;
constexpr int32_t OptLoadOverrideFormat = 129;
constexpr int32_t OptSaveOverrideFormat = 130;
constexpr int32_t OptSamplingFilter = 131;
// The most pixels (width x height) an image may have; 0 means no limit.
constexpr int32_t OptMaxPixels = 132;
// JPEG chroma subsampling (TJpegSubsampling); reset to 4:2:0 before a save
// when outside 0..2.
constexpr int32_t OptJpegSubsampling = 133;
// Dithering of colour reduction to indexed formats (TDitherMethod).
constexpr int32_t OptDithering = 134;
// Resizing of images loaded for conversion (TResizeMode and its figures;
// ApplyResizeOptions reads them, the framework's loads do not).
constexpr int32_t OptResizeMode = 135;
constexpr int32_t OptResizeWidth = 136;    // 1..65535, fit within this width
constexpr int32_t OptResizeHeight = 137;   // 1..65535, and this height
constexpr int32_t OptResizePercent = 138;  // 1..1000, scale by this percentage
constexpr int32_t OptResizeNoEnlarge = 139;  // Boolean: never make an image larger
// Transparent pixels written to a pixel format without alpha: 0 = the
// format's own rule, 1 = flattened onto OptBackgroundColor (0x00RRGGBB).
constexpr int32_t OptFlattenAlpha = 140;
constexpr int32_t OptBackgroundColor = 141;

// DDS: the block compression of a plain texture that is saved (0 = as the
// image's pixel format gives) and the mipmap levels a single image gets
// (1 = only the image, 0 = the whole chain down to 1 x 1; levels are
// averaged down from the image).
constexpr int32_t OptDdsSaveCompression = 142;
constexpr int32_t OptDdsSaveMipMaps = 143;
enum TDdsCompression : int32_t { dcNone = 0, dcDXT1 = 1, dcDXT3 = 2, dcDXT5 = 3, dcATI1N = 4, dcATI2N = 5 };

enum TJpegSubsampling : int32_t { jsYCbCr420 = 0, jsYCbCr422 = 1, jsYCbCr444 = 2 };
enum TDitherMethod : int32_t { dmNone = 0, dmFloydSteinberg = 1 };
enum TResizeMode : int32_t { rmNone = 0, rmFit = 1, rmPercent = 2 };
// AVIF writer: quality 0..100 (default 80), encoder speed 0 (slowest) to 10
// (fastest; default 6), and bit depth (0 = automatic: 10 bits from images
// with 16-bit channels, 8 bits otherwise; or 8 or 10).
constexpr int32_t OptAvifQuality = 160;
constexpr int32_t OptAvifSpeed = 161;
constexpr int32_t OptAvifBitDepth = 162;
// WebP: quality 1..100 (default 90; in lossless mode how hard the encoder
// tries), lossless coding (default false), effort 0..6 (the encoder's method,
// default 4: slower gives smaller files).
constexpr int32_t OptWebPQuality = 150;
constexpr int32_t OptWebPLossless = 151;
constexpr int32_t OptWebPEffort = 152;
// JPEG XL writer: quality 0..100 (default 90, the distance 1.0 of visually
// lossless; 100 is lossless), or a Butteraugli distance in hundredths
// (1..2500; 0, the default, takes it from the quality), effort 1..9 (default
// 7), lossless coding (default off), and the lossless recompression of JPEG
// inputs from their own coded data (default on, see TSourceFileScope).
constexpr int32_t OptJxlQuality = 170;
constexpr int32_t OptJxlEffort = 171;
constexpr int32_t OptJxlLossless = 172;
constexpr int32_t OptJxlTranscodeJpeg = 173;
constexpr int32_t OptJxlDistance = 174;

constexpr int32_t InvalidOptionValue = -2147483647;

// Binds an option id to a 32-bit variable (a later binding replaces an
// earlier one). False for a negative id.
bool RegisterOptionVariable(int32_t Id, int32_t* Variable);
bool SetImagingOption(int32_t Id, int32_t Value);
int32_t GetImagingOption(int32_t Id);
int32_t ClampOptionValue(int32_t Id, int32_t Value);

using TOptionValueArray = std::vector<int32_t>;

class TOptionStack {
public:
  static constexpr int32_t StackSize = 8;
  bool Push();
  bool Pop();
  int32_t Position() const { return FPosition; }

private:
  TOptionValueArray FStack[StackSize];
  int32_t FPosition = -1;
};

TOptionStack& OptionStack();

// Values of the core's own options.
int32_t ColorReductionMask();
int32_t LoadOverrideFormat();
int32_t SaveOverrideFormat();
int32_t SamplingFilter();
int32_t DitherMethod();

// The size an image of Width x Height gets from the resize options given;
// false when it keeps its size.
bool ResizeTargetSize(int32_t Width, int32_t Height, int32_t Mode, int32_t FitWidth, int32_t FitHeight,
                      int32_t Percent, bool NoEnlarge, int32_t& NewWidth, int32_t& NewHeight);
// Resizes Image as the resize options (OptResizeMode and the ones after it)
// and the sampling filter (OptSamplingFilter) say; false when it keeps its
// size.
// SourceWidth and SourceHeight, when given, are the size of the file the
// image was loaded from (a load may have reduced it already, see
// TResizeLoadScope): the final size is computed from them.
bool ApplyResizeOptions(TImageData& Image, int32_t SourceWidth = 0, int32_t SourceHeight = 0);
// While one lives on a thread, loads on that thread are for a conversion
// that applies the resize options next: a JPEG whose final size is much
// smaller is decoded at a reduced DCT scale (never below 1.5 times the
// final size), which is faster and no less exact after the resize. The
// loader records the file's own size here for ApplyResizeOptions.
class TResizeLoadScope {
public:
  TResizeLoadScope();
  ~TResizeLoadScope();
  TResizeLoadScope(const TResizeLoadScope&) = delete;
  TResizeLoadScope& operator=(const TResizeLoadScope&) = delete;
  static TResizeLoadScope* Current();
  // The final size of an image of Width x Height under the resize options;
  // false when it keeps its size or would grow.
  bool TargetSize(int32_t Width, int32_t Height, int32_t& FinalWidth, int32_t& FinalHeight) const;
  int32_t FullWidth = 0, FullHeight = 0;

private:
  TResizeLoadScope* FOuter;
};
// While one lives on a thread, saves on that thread may write the coded data
// of the file Image was loaded from instead of its pixels, where a writer can
// carry that data over losslessly (JPEG files recompressed into JPEG XL).
// The caller promises that Image holds the pixels exactly as the load of
// Path gave them (not resized, rotated, flattened or converted); a writer
// still checks that it is handed that very image, unconverted.
class TSourceFileScope {
public:
  TSourceFileScope(const std::string& Path, const TImageData& Image);
  ~TSourceFileScope();
  TSourceFileScope(const TSourceFileScope&) = delete;
  TSourceFileScope& operator=(const TSourceFileScope&) = delete;
  // The source file of Image when a scope on this thread names it with the
  // same pixel memory, size and format; "" otherwise.
  static std::string SourceFileOf(const TImageData& Image);

private:
  std::string FPath;
  TImageData FImage;
  TSourceFileScope* FOuter;
};
// Separable resampling of the whole image to Width x Height with a sampling
// kernel whose support widens by the reduction factor (each output pixel
// averages the source pixels it covers). 8-bit channel formats are filtered
// in fixed point, colour with alpha premultiplied; indexed and compressed
// images become A8R8G8B8, other formats keep theirs.
bool ResampleImage(TImageData& Image, int32_t Width, int32_t Height, TSampleKernel Kernel);
// Target becomes a new image holding Source resampled as ResampleImage does
// it (the same size: a copy); Source is not changed, and no copy of it is
// made on the way.
bool ResampleImageCopy(const TImageData& Source, int32_t Width, int32_t Height, TSampleKernel Kernel,
                       TImageData& Target);
// ResampleImageCopy of a picture fed its rows one band after another: each
// row is filtered across as it comes and the columns once the last row is
// in, so the picture never exists whole. For the formats Takes accepts
// (8-bit channels without alpha).
class TRowResizer {
public:
  TRowResizer(int32_t SrcWidth, int32_t SrcHeight, TImageFormat Format, int32_t Width, int32_t Height,
              TSampleKernel Kernel);
  ~TRowResizer();
  TRowResizer(const TRowResizer&) = delete;
  TRowResizer& operator=(const TRowResizer&) = delete;
  static bool Takes(TImageFormat Format);
  // The next Count rows of the picture, packed.
  void AddRows(const uint8_t* Rows, int32_t Count);
  // Result becomes a new image of the resampled picture, once every row is in.
  void Finish(TImageData& Result);

private:
  struct TState;
  std::unique_ptr<TState> F;
};
// Blends every pixel onto the opaque colour Background (0x00RRGGBB); the
// image becomes A8R8G8B8 (or A16R16G16B16 when deeper) with every alpha
// opaque.
bool FlattenImage(TImageData& Image, uint32_t Background);

// Default of OptMaxPixels: tiny hostile files can announce huge images, and
// a bound of this order is what users know from other image tools.
constexpr int32_t DefaultMaxPixels = 178000000;
int32_t MaxPixels();
// Raises EImagingError when an image of Width x Height pixels is above the
// pixel limit (OptMaxPixels). Handlers call it as soon as a header gives the
// size, before anything is allocated or decoded; CreateImage calls it too.
void CheckPixelLimit(int64_t Width, int64_t Height);

// ---------------------------------------------------------------------------
// File format framework (ImagingFramework.cpp)
// ---------------------------------------------------------------------------

// The first picture of a file read a band of rows at a time, for a
// conversion that writes it once, unchanged, to one output: the decoded
// image never exists as a whole. A handler gives one (OpenRowReader) only
// for pictures it can deliver row by row as a load gives them; the file's
// metadata is read at the open, into the thread's TMetadataScope as a load
// reads it. ReadRows may be called on another thread than the one that
// opened the reader (one thread at a time), so it touches nothing of the
// opening thread's own (metadata scope, I/O table in force).
class TRowReader {
public:
  virtual ~TRowReader() = default;
  int32_t Width = 0;
  int32_t Height = 0;
  // The pixel format of the rows, packed (Width pixels a row, no padding).
  TImageFormat Format = fmtNone;
  // 8-bit colour rows come in the file's order R, G, B rather than the
  // image's B, G, R.
  bool RedFirst = false;
  // Reads the next Count rows into Rows; raises EImagingError when the data
  // ends early or is damaged.
  virtual void ReadRows(uint8_t* Rows, int32_t Count) = 0;
};

class TImageFileFormat {
public:
  TImageFileFormat();
  virtual ~TImageFileFormat();
  TImageFileFormat(const TImageFileFormat&) = delete;
  TImageFileFormat& operator=(const TImageFileFormat&) = delete;

  virtual TImageFormats GetSupportedFormats() const;
  virtual bool ReadImages(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel);
  virtual bool WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index);
  virtual void ConvertToAccepted(TImageData& Image, const TImageFormatInfo& Info);
  // The format ConvertToAccepted converts an image of Info's format to, for
  // handlers that do nothing else there (the base ConvertToAccepted then
  // does that conversion); fmtNone when it does more. With it MakeCompatible
  // converts straight from the caller's image, without a copy of it first.
  virtual TImageFormat AcceptedFormatFor(const TImageFormatInfo& Info) const;
  virtual bool AcceptsImage(const TImageData& Image) const;
  virtual bool TestFormat(THandle Handle);
  virtual void CheckOptionsValidity();
  // Whether a file written from an image of this pixel format keeps its
  // transparency (the alpha channel, or a palette's alpha). Transparent
  // pixels bound for one that does not are flattened when OptFlattenAlpha
  // is set.
  virtual bool KeepsTransparency(TImageFormat Format) const;
  // The metadata blocks (TMetadataKind) files of this format hold: read
  // into the thread's TMetadataScope and written from it.
  virtual TMetadataKinds MetadataKinds() const { return 0; }
  // Row-by-row conversion. OpenRowReader reads the header from Handle (at
  // the file's start, the format tested) with every check a load makes
  // (size, pixel limit, data present) and returns a reader of the first
  // picture, or null when this file must be loaded whole. AcceptsRows says
  // whether WriteRows takes such rows as they come, without any change to
  // the pixels; WriteRows then writes the picture Reader gives.
  virtual std::unique_ptr<TRowReader> OpenRowReader(THandle Handle);
  virtual bool AcceptsRows(TImageFormat Format, bool RedFirst) const;
  virtual bool WriteRows(THandle Handle, TRowReader& Reader);

  bool LoadFromFile(const std::string& FileName, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromStream(TStream* Stream, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool LoadFromMemory(const void* Data, int32_t Size, TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool SaveToFile(const std::string& FileName, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool SaveToStream(TStream* Stream, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);
  bool SaveToMemory(void* Data, int32_t& Size, const TDynImageDataArray& Images, bool OnlyFirstLevel = false);

  // Brings Image into a format this handler accepts. Compatible either shares
  // Image's memory (MustBeFreed false) or owns a converted copy.
  bool MakeCompatible(const TImageData& Image, TImageData& Compatible, bool& MustBeFreed);
  // The same, with the copy released when Compatible goes.
  bool MakeCompatible(const TImageData& Image, TCompatibleImage& Compatible);
  // The same for Owned, an image the caller made and gives up: Compatible
  // then owns Owned itself or a converted copy (MustBeFreed true either way),
  // and Owned is released otherwise, on failure too.
  bool MakeCompatibleFromOwned(TImageData& Owned, TImageData& Compatible, bool& MustBeFreed);
  bool TestFileName(const std::string& FileName) const;

  const std::string& Name() const { return FName; }
  bool CanLoad() const { return FCanLoad; }
  bool CanSave() const { return FCanSave; }
  bool IsMultiImageFormat() const { return FIsMultiImageFormat; }
  // Whether some files of this format load (OpenRowReader) or save
  // (WriteRows) by rows at all.
  bool ReadsRows() const { return FReadsRows; }
  bool WritesRows() const { return FWritesRows; }
  const std::vector<std::string>& Extensions() const { return FExtensions; }
  const std::vector<std::string>& Masks() const { return FMasks; }
  TImageFormats SupportedFormats() const { return GetSupportedFormats(); }

protected:
  bool BeginRead(THandle Handle, TDynImageDataArray& Images, bool OnlyFirstLevel);
  bool FinishRead(TDynImageDataArray& Images);
  bool BeginWrite(THandle Handle, const TDynImageDataArray& Images, int32_t& Index);
  void SetMaskList(const std::string& Value);
  TImageFormatInfo FormatInfoFor(TImageFormat Format) const;
  // For writers that convert one band of rows at a time (ConvertImageRows)
  // instead of the whole image at once: the accepted format rows of Image
  // are converted to, or fmtNone when Image needs no conversion, when the
  // save override option is set or when the conversion needs the whole
  // image (colour reduction, block compression); MakeCompatible then does.
  TImageFormat RowConversionFor(const TImageData& Image) const;
  // Whether MakeCompatible brings Image into shape by ConvertToAccepted
  // alone: no save override format is set and no transparent pixels are to
  // be flattened first. Writers that shrink a picture before converting it
  // may then shrink it straight from the caller's image.
  bool ConvertsDirectly(const TImageData& Image) const;
  // Stream and memory saves: all images into one handle.
  bool WriteToHandle(THandle Handle, const TDynImageDataArray& Images, bool OnlyFirstLevel);

  std::vector<std::string> FExtensions;
  std::vector<std::string> FMasks;
  std::string FName;
  bool FCanLoad = false;
  bool FCanSave = false;
  bool FIsMultiImageFormat = false;
  bool FReadsRows = false;
  bool FWritesRows = false;
  TImageFormats FSupportedFormats;
  // The images a multi-image save writes (set by BeginWrite). A handler
  // object serves every thread, so the range is the thread's own.
  static inline thread_local int32_t FFirstIdx = 0;
  static inline thread_local int32_t FLastIdx = 0;
};

// The registry's "virtual constructor": one factory per handler class.
using TImageFileFormatClass = std::function<std::unique_ptr<TImageFileFormat>()>;

// Constructs one instance and appends it to the registry.
void AddFileFormatHandler(const TImageFileFormatClass& HandlerClass);
template <typename THandler>
void AddFileFormatHandler() {
  AddFileFormatHandler([] { return std::unique_ptr<TImageFileFormat>(new THandler()); });
}
// Registers the system's handlers in their fixed order (ImagingHandlers.cpp).
void RegisterFileFormatHandlers();

int32_t HandlerCount();
TImageFileFormat* HandlerAtIndex(int32_t Index);
TImageFileFormat* FindHandlerByExtension(const std::string& Ext);
TImageFileFormat* FindHandlerForFileName(const std::string& FileName);
bool IsSupportedFileName(const std::string& FileName);
std::string DetectFileFormat(const std::string& FileName);
std::string DetectStreamFormat(TStream* Stream);
bool NextFileFormatInfo(int32_t& Index, std::string& Name, std::string& DefaultExt, std::string& Masks,
                        bool& CanSave, bool& IsMultiImageFormat);

// Matches a file name (no folders) against a mask with * and ?, ignoring case.
bool MatchFileNameMask(const std::string& FileName, const std::string& Mask);

bool ReadImageFile(const std::string& FileName, TImageData& Image);

// A conversion of the first picture of one file into one output, a band of
// rows at a time (TRowReader), prepared when the input's handler reads it by
// rows and the output's handler writes those rows unchanged, and no option
// changes the picture on the way (pixel format overrides, resizing; under a
// metadata scope also a turn upright by the EXIF orientation or colours
// converted through the profile for an output that holds none).
class TRowConversion {
public:
  ~TRowConversion();
  TRowConversion(const TRowConversion&) = delete;
  TRowConversion& operator=(const TRowConversion&) = delete;
  // Null when the conversion cannot go by rows (the input is then loaded
  // whole); an input that cannot be opened or read is left for that load
  // too, so that it fails there with its usual message.
  static std::unique_ptr<TRowConversion> Prepare(const std::string& InputName, const std::string& OutputName);
  // Writes the output (opened through the I/O table in force) while the
  // input is read a few bands ahead on a second thread, which sees the
  // cancel flag of the calling thread. A failure of the input raises the
  // message a load of it gives, one of the output the message of a save.
  bool Run();
  int32_t Width() const;
  int32_t Height() const;

private:
  TRowConversion() = default;
  struct TState;
  std::unique_ptr<TState> FState;
};
bool ReadImageStream(TStream* Stream, TImageData& Image);
bool WriteImageFile(const std::string& FileName, const TImageData& Image);
bool WriteImageStream(const std::string& Ext, TStream* Stream, const TImageData& Image);

// Multi-image variants over the whole registry (detection by content on load,
// by name or extension on save).
bool ReadImagesFromFile(const std::string& FileName, TDynImageDataArray& Images);
bool WriteImagesToFile(const std::string& FileName, const TDynImageDataArray& Images);

}  // namespace Imaging
