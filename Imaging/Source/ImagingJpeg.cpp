// JPEG/JFIF handler over libjpeg.
//
// libjpeg is a C library: its fatal errors call error_exit, which must not
// return and must never throw a C++ exception through the library's frames.
// Each load and save therefore runs its libjpeg calls inside one function that
// sets a jump point (RunDecode / RunEncode). error_exit formats the library's
// message and jumps back there; the function returns a result code and the
// C++ caller, after destroying the library object, raises EImagingError.
// Nothing with a destructor lives inside those functions, and the callbacks
// that call into our I/O table catch every exception themselves, park it, and
// jump back the same way; it is re-raised once we are out of libjpeg.
#include "ImagingJpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <jpeglib.h>
// After jpeglib.h: the configuration decides which messages exist.
#include <jerror.h>
}

namespace Imaging {

namespace {

constexpr int32_t JpegBufferSize = 16384;
// Rows handed to libjpeg per call; libjpeg works in strips of up to 16 rows.
constexpr int32_t RowsPerCall = 16;

// The I/O table the source and destination managers use, one per thread.
// Every load and save copies the table it is meant to use into it first
// (SelectJpegIO).
thread_local TIOFunctions JpegIO;

// ---------------------------------------------------------------------------
// Error manager
// ---------------------------------------------------------------------------

struct TJpegErrorManager {
  jpeg_error_mgr Pub;  // must come first: libjpeg sees only this part
  std::jmp_buf Jump;
  // Set once every scanline has been read: a stream that then ends without
  // its EOI marker has delivered the whole image and is accepted.
  bool Finishing;
  // The library message that stopped the coder (valid after a jump).
  int MessageCode;
  char Message[JMSG_LENGTH_MAX];
  // An exception raised by the I/O table inside a callback, re-raised by
  // the caller once libjpeg has been left.
  std::exception_ptr* IOFailure;
};

TJpegErrorManager* ErrorManagerOf(j_common_ptr Info) { return reinterpret_cast<TJpegErrorManager*>(Info->err); }

[[noreturn]] void JpegErrorExit(j_common_ptr Info) {
  TJpegErrorManager* err = ErrorManagerOf(Info);
  err->MessageCode = Info->err->msg_code;
  (*Info->err->format_message)(Info, err->Message);
  std::longjmp(err->Jump, 1);
}

// Warnings are not shown anywhere.
void JpegOutputMessage(j_common_ptr) {}

// The one warning that fails the load like an error, with the library's
// message: the stream ended before the image did. Every other warning is
// dropped: stray bytes between markers, odd JFIF versions, and damaged
// entropy-coded segments the decoder resynchronises after (real files with
// such damage load in every peer, with local pixel errors only).
bool IsDataLossWarning(int Code) { return Code == JWRN_JPEG_EOF; }

void JpegEmitMessage(j_common_ptr Info, int Level) {
  if (Level >= 0) return;  // trace messages
  TJpegErrorManager* err = ErrorManagerOf(Info);
  int code = Info->err->msg_code;
  if (IsDataLossWarning(code) && !(err->Finishing && code == JWRN_JPEG_EOF)) JpegErrorExit(Info);
  Info->err->num_warnings++;
}

void SetupErrorManager(TJpegErrorManager& Err, std::exception_ptr* IOFailure) {
  jpeg_std_error(&Err.Pub);
  Err.Pub.error_exit = JpegErrorExit;
  Err.Pub.output_message = JpegOutputMessage;
  Err.Pub.emit_message = JpegEmitMessage;
  Err.Finishing = false;
  Err.MessageCode = 0;
  Err.Message[0] = 0;
  Err.IOFailure = IOFailure;
}

// Runs one call of the I/O table from inside a libjpeg callback. An exception
// is parked and the coder is left through the jump point.
template <typename TCall>
int32_t GuardedIO(j_common_ptr Info, TCall Call) {
  int32_t result = 0;
  bool failed = false;
  try {
    result = Call();
  } catch (...) {
    *ErrorManagerOf(Info)->IOFailure = std::current_exception();
    failed = true;
  }
  if (failed) std::longjmp(ErrorManagerOf(Info)->Jump, 1);
  return result;
}

// ---------------------------------------------------------------------------
// Source manager
// ---------------------------------------------------------------------------

struct TJpegSource {
  jpeg_source_mgr Pub;  // must come first
  THandle Handle;
  // The table the stream is read through: the thread's copy for a load, the
  // reader's own for rows read on another thread than the one that opened.
  const TIOFunctions* IO;
  JOCTET* Buffer;
  // The buffer holds the EOI marker put in at the end of the stream rather
  // than bytes of the stream.
  bool Inserted;
};

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr Info) {
  auto* src = reinterpret_cast<TJpegSource*>(Info->src);
  int32_t count = GuardedIO(reinterpret_cast<j_common_ptr>(Info),
                            [&] { return src->IO->Read(src->Handle, src->Buffer, JpegBufferSize); });
  src->Inserted = count <= 0;
  if (src->Inserted) {
    // End of stream: report it (fatal unless the image is complete) and
    // give the decoder an EOI marker so that it stops.
    WARNMS(Info, JWRN_JPEG_EOF);
    src->Buffer[0] = 0xFF;
    src->Buffer[1] = JPEG_EOI;
    count = 2;
  }
  src->Pub.next_input_byte = src->Buffer;
  src->Pub.bytes_in_buffer = size_t(count);
  return TRUE;
}

void SkipInputData(j_decompress_ptr Info, long Count) {
  auto* src = reinterpret_cast<TJpegSource*>(Info->src);
  if (Count <= 0) return;
  while (Count > long(src->Pub.bytes_in_buffer)) {
    Count -= long(src->Pub.bytes_in_buffer);
    FillInputBuffer(Info);
  }
  src->Pub.next_input_byte += Count;
  src->Pub.bytes_in_buffer -= size_t(Count);
}

// Puts the stream just behind the data the decoder consumed.
void TermSource(j_decompress_ptr Info) {
  auto* src = reinterpret_cast<TJpegSource*>(Info->src);
  if (src->Inserted || src->Pub.bytes_in_buffer == 0) return;
  int32_t unread = int32_t(src->Pub.bytes_in_buffer);
  GuardedIO(reinterpret_cast<j_common_ptr>(Info), [&] { return src->IO->Seek(src->Handle, -unread, smFromCurrent); });
  src->Pub.bytes_in_buffer = 0;
}

void InstallSource(j_decompress_ptr Info, THandle Handle, const TIOFunctions* IO = &JpegIO) {
  auto* common = reinterpret_cast<j_common_ptr>(Info);
  auto* src = static_cast<TJpegSource*>((*Info->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(TJpegSource)));
  src->Buffer = static_cast<JOCTET*>((*Info->mem->alloc_small)(common, JPOOL_PERMANENT, JpegBufferSize));
  src->Handle = Handle;
  src->IO = IO;
  src->Inserted = false;
  src->Pub.init_source = InitSource;
  src->Pub.fill_input_buffer = FillInputBuffer;
  src->Pub.skip_input_data = SkipInputData;
  src->Pub.resync_to_restart = jpeg_resync_to_restart;
  src->Pub.term_source = TermSource;
  src->Pub.bytes_in_buffer = 0;
  src->Pub.next_input_byte = nullptr;
  Info->src = &src->Pub;
}

// ---------------------------------------------------------------------------
// Destination manager
// ---------------------------------------------------------------------------

struct TJpegDestination {
  jpeg_destination_mgr Pub;  // must come first
  THandle Handle;
  JOCTET* Buffer;
};

void InitDestination(j_compress_ptr Info) {
  auto* dest = reinterpret_cast<TJpegDestination*>(Info->dest);
  dest->Buffer = static_cast<JOCTET*>(
      (*Info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(Info), JPOOL_IMAGE, JpegBufferSize));
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = JpegBufferSize;
}

void WriteDestination(j_compress_ptr Info, int32_t Count) {
  auto* dest = reinterpret_cast<TJpegDestination*>(Info->dest);
  GuardedIO(reinterpret_cast<j_common_ptr>(Info), [&] { return JpegIO.Write(dest->Handle, dest->Buffer, Count); });
}

boolean EmptyOutputBuffer(j_compress_ptr Info) {
  auto* dest = reinterpret_cast<TJpegDestination*>(Info->dest);
  WriteDestination(Info, JpegBufferSize);
  dest->Pub.next_output_byte = dest->Buffer;
  dest->Pub.free_in_buffer = JpegBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr Info) {
  auto* dest = reinterpret_cast<TJpegDestination*>(Info->dest);
  int32_t count = JpegBufferSize - int32_t(dest->Pub.free_in_buffer);
  if (count > 0) WriteDestination(Info, count);
}

void InstallDestination(j_compress_ptr Info, THandle Handle) {
  auto* dest = static_cast<TJpegDestination*>((*Info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(Info),
                                                                         JPOOL_PERMANENT, sizeof(TJpegDestination)));
  dest->Handle = Handle;
  dest->Buffer = nullptr;
  dest->Pub.init_destination = InitDestination;
  dest->Pub.empty_output_buffer = EmptyOutputBuffer;
  dest->Pub.term_destination = TermDestination;
  Info->dest = &dest->Pub;
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

enum TJpegRunResult { jrDone, jrLibraryError, jrUnsupported, jrTooLarge, jrAboveLimit, jrCancelled, jrNotCreated };

// Everything a load keeps; zero-initialized, no destructors run on a jump.
struct TJpegLoad {
  jpeg_decompress_struct Info;
  TJpegErrorManager Err;
  TImageData Image;
  bool IsCmyk;
  // APP1 (EXIF, XMP) and APP2 (ICC) markers are kept for the metadata scope.
  bool WantMarkers;
};

constexpr char ExifSignature[] = "Exif\0";  // with the string's own NUL: 6 bytes
constexpr char XmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 29 bytes with its NUL
constexpr char IccSignature[] = "ICC_PROFILE";                   // 12 bytes with its NUL
constexpr size_t IccChunkData = 65519;                            // 65533 - 12 - 2

// Hands the EXIF, XMP and ICC markers the library kept to the metadata
// scope. The profile comes in numbered pieces; a set with a piece missing,
// doubled or out of range is damaged and left out.
void TakeMetadataMarkers(j_decompress_ptr Info) {
  std::vector<std::pair<int, std::string>> pieces;
  int pieceCount = 0;
  bool iccDamaged = false;
  uint64_t iccSize = 0;
  for (jpeg_saved_marker_ptr m = Info->marker_list; m; m = m->next) {
    const uint8_t* d = m->data;
    const size_t n = m->data_length;
    if (m->marker == JPEG_APP0 + 1 && n >= 6 && std::memcmp(d, ExifSignature, 6) == 0) {
      AcceptExif(d + 6, n - 6);
    } else if (m->marker == JPEG_APP0 + 1 && n >= sizeof XmpSignature &&
               std::memcmp(d, XmpSignature, sizeof XmpSignature) == 0) {
      AcceptXmp(d + sizeof XmpSignature, n - sizeof XmpSignature);
    } else if (m->marker == JPEG_APP0 + 2 && n >= 14 && std::memcmp(d, IccSignature, 12) == 0 &&
               MetadataWanted(mkIcc)) {
      const int seq = d[12], count = d[13];
      if (seq == 0 || count == 0 || seq > count || (pieceCount != 0 && count != pieceCount)) {
        iccDamaged = true;
        continue;
      }
      pieceCount = count;
      iccSize += n - 14;
      if (iccSize > MaxMetadataBlockSize) continue;
      pieces.emplace_back(seq, std::string(reinterpret_cast<const char*>(d + 14), n - 14));
    }
  }
  if (pieceCount == 0 && !iccDamaged) return;
  if (!MetadataBlockFits(mkIcc, iccSize)) return;
  std::sort(pieces.begin(), pieces.end(),
            [](const auto& A, const auto& B) { return A.first < B.first; });
  if (iccDamaged || int(pieces.size()) != pieceCount) return NoteDamagedMetadata(mkIcc);
  std::string icc;
  icc.reserve(size_t(iccSize));
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].first != int(i) + 1) return NoteDamagedMetadata(mkIcc);
    icc += pieces[i].second;
  }
  AcceptIcc(icc.data(), icc.size());
}

int RunDecode(TJpegLoad& L, THandle Handle, bool MayReduce) {
  if (setjmp(L.Err.Jump)) return jrLibraryError;
  jpeg_create_decompress(&L.Info);
  // The library's own working memory (the whole-image coefficient buffer of
  // progressive files) is held to what one image may take: a small header
  // cannot make it allocate more; such a file fails with its message.
  L.Info.mem->max_memory_to_use = long(MaxImageSize);
  InstallSource(&L.Info, Handle);
  if (L.WantMarkers) {
    jpeg_save_markers(&L.Info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&L.Info, JPEG_APP0 + 2, 0xFFFF);
  }
  jpeg_read_header(&L.Info, TRUE);
  if (L.WantMarkers) TakeMetadataMarkers(&L.Info);

  L.Info.scale_num = 1;
  L.Info.scale_denom = 1;
  L.Info.do_block_smoothing = TRUE;
  // Gray output needs no quantization: 256 levels of 8-bit gray are the gray
  // values themselves.
  TImageFormat format;
  int32_t components;
  switch (L.Info.out_color_space) {
    case JCS_GRAYSCALE:
      format = fmtGray8;
      components = 1;
      break;
    case JCS_RGB:
      // Our colour rows are B, G, R; libjpeg-turbo delivers that order itself.
      L.Info.out_color_space = JCS_EXT_BGR;
      format = fmtR8G8B8;
      components = 3;
      break;
    case JCS_CMYK:
      format = fmtA8R8G8B8;
      components = 4;
      L.IsCmyk = true;
      break;
    default:
      return jrUnsupported;
  }
  // Refuse what cannot be an image here before anything large is allocated.
  const int64_t width = L.Info.image_width, height = L.Info.image_height;
  if (width * height * components > MaxImageSize) return jrTooLarge;
  if (MaxPixels() > 0 && width * height > MaxPixels()) return jrAboveLimit;

  // A load for a conversion that shrinks the image anyway decodes at the
  // smallest DCT scale of eighths that keeps 1.5 times the final size.
  if (TResizeLoadScope* resize = MayReduce ? TResizeLoadScope::Current() : nullptr) {
    resize->FullWidth = int32_t(width);
    resize->FullHeight = int32_t(height);
    int32_t finalWidth, finalHeight;
    if (resize->TargetSize(int32_t(width), int32_t(height), finalWidth, finalHeight) && !L.IsCmyk) {
      for (int m = 1; m < 8; ++m)
        if ((width * m + 7) / 8 * 2 >= int64_t(finalWidth) * 3 && (height * m + 7) / 8 * 2 >= int64_t(finalHeight) * 3) {
          L.Info.scale_num = JDIMENSION(m);
          L.Info.scale_denom = 8;
          break;
        }
    }
  }
  jpeg_start_decompress(&L.Info);
  const bool scaled = L.Info.scale_num != L.Info.scale_denom;
  if ((!scaled && (L.Info.output_width != L.Info.image_width || L.Info.output_height != L.Info.image_height)) ||
      L.Info.output_components != components)
    return jrUnsupported;
  const int64_t outWidth = L.Info.output_width, outHeight = L.Info.output_height;
  if (!CreateImage(int32_t(outWidth), int32_t(outHeight), format, L.Image)) return jrNotCreated;

  auto* bits = static_cast<uint8_t*>(L.Image.Bits);
  const size_t stride = size_t(outWidth) * size_t(components);
  JSAMPROW rows[RowsPerCall];
  while (L.Info.output_scanline < L.Info.output_height) {
    if (CancelRequested()) return jrCancelled;
    JDIMENSION first = L.Info.output_scanline;
    JDIMENSION count = std::min<JDIMENSION>(RowsPerCall, L.Info.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = bits + size_t(first + i) * stride;
    if (jpeg_read_scanlines(&L.Info, rows, count) == 0) return jrLibraryError;  // cannot happen: we never suspend
  }
  L.Err.Finishing = true;
  jpeg_finish_decompress(&L.Info);
  return jrDone;
}

// CMYK as libjpeg delivers it (Adobe files store inverted ink values) into
// B, G, R, A: with c, m, y, k the ink amounts, red = 255 - (c - c*k/255 + k).
void ConvertCmykRows(TImageData& Image) {
  auto* p = static_cast<uint8_t*>(Image.Bits);
  const size_t count = size_t(Image.Width) * size_t(Image.Height);
  for (size_t i = 0; i < count; ++i, p += 4) {
    uint32_t c = 255u - p[0], m = 255u - p[1], y = 255u - p[2], k = 255u - p[3];
    uint8_t r = uint8_t(255u - (c - c * k / 255u + k));
    uint8_t g = uint8_t(255u - (m - m * k / 255u + k));
    uint8_t b = uint8_t(255u - (y - y * k / 255u + k));
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  }
}

[[noreturn]] void RaiseLibraryError(const TJpegErrorManager& Err, const std::exception_ptr& IOFailure);

// ---------------------------------------------------------------------------
// Decoding by rows
// ---------------------------------------------------------------------------

// A picture decoded a band at a time straight into the caller's rows, with
// the settings of a whole load (full scale, block smoothing): the same
// pixels, colour in the file's R, G, B order.
struct TJpegRows {
  jpeg_decompress_struct Info;
  TJpegErrorManager Err;
  // The stream is read through this copy: the rows may be read on another
  // thread than the one that opened them.
  TIOFunctions IO;
  std::exception_ptr IOFailure;
  bool WantMarkers;
  int32_t Components;
};

int RunOpenRows(TJpegRows& R, THandle Handle) {
  if (setjmp(R.Err.Jump)) return jrLibraryError;
  jpeg_create_decompress(&R.Info);
  R.Info.mem->max_memory_to_use = long(MaxImageSize);
  InstallSource(&R.Info, Handle, &R.IO);
  if (R.WantMarkers) {
    jpeg_save_markers(&R.Info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&R.Info, JPEG_APP0 + 2, 0xFFFF);
  }
  jpeg_read_header(&R.Info, TRUE);
  if (R.WantMarkers) {
    TakeMetadataMarkers(&R.Info);
    // A picture the conversion turns upright is loaded whole: known before
    // a progressive file's scans are decoded.
    const TMetadataScope* scope = TMetadataScope::Current();
    if (AutoOrientEnabled() && ExifOrientation(scope->Loaded.Exif) != 1) return jrUnsupported;
  }
  R.Info.scale_num = 1;
  R.Info.scale_denom = 1;
  R.Info.do_block_smoothing = TRUE;
  switch (R.Info.out_color_space) {
    case JCS_GRAYSCALE:
      R.Components = 1;
      break;
    case JCS_RGB:
      R.Components = 3;
      break;
    default:
      // CMYK and YCCK pictures are converted after the load.
      return jrUnsupported;
  }
  const int64_t width = R.Info.image_width, height = R.Info.image_height;
  if (width * height * R.Components > MaxImageSize) return jrTooLarge;
  if (MaxPixels() > 0 && width * height > MaxPixels()) return jrAboveLimit;
  jpeg_start_decompress(&R.Info);
  if (R.Info.output_width != R.Info.image_width || R.Info.output_height != R.Info.image_height ||
      R.Info.output_components != R.Components)
    return jrUnsupported;
  return jrDone;
}

// Decodes the next Count rows (no more than are left) into Rows; the stream
// is finished behind the last row, as a load finishes it.
int RunReadRows(TJpegRows& R, uint8_t* Rows, int32_t Count) {
  if (setjmp(R.Err.Jump)) return jrLibraryError;
  const size_t stride = size_t(R.Info.output_width) * size_t(R.Components);
  JSAMPROW rows[RowsPerCall];
  for (int32_t done = 0; done < Count;) {
    if (CancelRequested()) return jrCancelled;
    const int32_t count = std::min<int32_t>(RowsPerCall, Count - done);
    for (int32_t i = 0; i < count; ++i) rows[i] = Rows + size_t(done + i) * stride;
    const JDIMENSION got = jpeg_read_scanlines(&R.Info, rows, JDIMENSION(count));
    if (got == 0) return jrLibraryError;  // cannot happen: we never suspend
    done += int32_t(got);
  }
  if (R.Info.output_scanline >= R.Info.output_height) {
    R.Err.Finishing = true;
    jpeg_finish_decompress(&R.Info);
  }
  return jrDone;
}

class TJpegRowReader : public TRowReader {
public:
  explicit TJpegRowReader(std::unique_ptr<TJpegRows> Rows) : FRows(std::move(Rows)) {
    Width = int32_t(FRows->Info.output_width);
    Height = int32_t(FRows->Info.output_height);
    Format = FRows->Components == 1 ? fmtGray8 : fmtR8G8B8;
    RedFirst = FRows->Components == 3;
  }
  ~TJpegRowReader() override { jpeg_destroy_decompress(&FRows->Info); }
  void ReadRows(uint8_t* Rows, int32_t Count) override {
    // A stream that failed once stays failed: the library's state is gone.
    if (FFailure) std::rethrow_exception(FFailure);
    if (Count <= 0) return;
    if (Count > Height - FRead) RaiseImagingError("JPEG image has no more rows to read.");
    const int result = RunReadRows(*FRows, Rows, Count);
    if (result != jrDone) {
      try {
        if (result == jrCancelled) throw EImagingError("Operation cancelled");
        RaiseLibraryError(FRows->Err, FRows->IOFailure);
      } catch (...) {
        FFailure = std::current_exception();
        throw;
      }
    }
    FRead += Count;
  }

private:
  std::unique_ptr<TJpegRows> FRows;
  int32_t FRead = 0;
  std::exception_ptr FFailure;
};

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

struct TJpegSave {
  jpeg_compress_struct Info;
  TJpegErrorManager Err;
};

using TMarkerList = std::vector<std::pair<int, std::string>>;

// The APP markers of the metadata a save on this thread writes: EXIF and
// XMP in one APP1 each (when they fit one), the profile in APP2 pieces.
TMarkerList MetadataMarkers(bool GrayScale) {
  TMarkerList markers;
  if (const std::string* exif = ExifForSave(); exif && exif->size() + 6 <= 65533)
    markers.emplace_back(JPEG_APP0 + 1, std::string(ExifSignature, 6) + *exif);
  if (const std::string* xmp = XmpForSave(); xmp && xmp->size() + sizeof XmpSignature <= 65533)
    markers.emplace_back(JPEG_APP0 + 1, std::string(XmpSignature, sizeof XmpSignature) + *xmp);
  if (const std::string* icc = IccForSave(GrayScale)) {
    const size_t count = (icc->size() + IccChunkData - 1) / IccChunkData;
    if (count <= 255)
      for (size_t i = 0; i < count; ++i) {
        std::string piece(IccSignature, 12);
        piece += char(i + 1);
        piece += char(count);
        piece.append(*icc, i * IccChunkData, IccChunkData);
        markers.emplace_back(JPEG_APP0 + 2, std::move(piece));
      }
  }
  return markers;
}

// Where the rows of a save come from: the whole image in memory, or a
// reader that fills a band of RowsPerCall rows at a time.
struct TEncodeRows {
  int32_t Width = 0;
  int32_t Height = 0;
  bool GrayScale = false;
  // Colour rows in R, G, B order rather than B, G, R.
  bool RedFirst = false;
  const uint8_t* Bits = nullptr;
  TRowReader* Reader = nullptr;
  uint8_t* Band = nullptr;
};

// Fills the band from the reader; its exception is parked like one of the
// I/O table, to be re-raised once libjpeg has been left.
bool FetchRows(TRowReader& Reader, uint8_t* Band, int32_t Count, std::exception_ptr* Failure) {
  try {
    Reader.ReadRows(Band, Count);
    return true;
  } catch (...) {
    *Failure = std::current_exception();
    return false;
  }
}

int RunEncode(TJpegSave& S, THandle Handle, const TEncodeRows& Source, int32_t Quality, bool Progressive,
              int32_t Subsampling, const TMarkerList* Markers) {
  if (setjmp(S.Err.Jump)) return jrLibraryError;
  jpeg_create_compress(&S.Info);
  InstallDestination(&S.Info, Handle);

  const bool grayScale = Source.GrayScale;
  S.Info.image_width = JDIMENSION(Source.Width);
  S.Info.image_height = JDIMENSION(Source.Height);
  S.Info.input_components = grayScale ? 1 : 3;
  S.Info.in_color_space = grayScale ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&S.Info);  // the file's colour space becomes gray or YCbCr
  jpeg_set_quality(&S.Info, Quality, TRUE);
  if (!grayScale) {
    // Luma sampling factors; the chroma components keep 1 x 1 (4:2:0 is
    // the library's default of 2 x 2).
    S.Info.comp_info[0].h_samp_factor = Subsampling == jsYCbCr444 ? 1 : 2;
    S.Info.comp_info[0].v_samp_factor = Subsampling == jsYCbCr420 ? 2 : 1;
  }
  if (Progressive) jpeg_simple_progression(&S.Info);
  // Our colour rows are B, G, R and rows read from a file may be R, G, B:
  // libjpeg-turbo takes either order as it is.
  S.Info.in_color_space = grayScale ? JCS_GRAYSCALE : Source.RedFirst ? JCS_EXT_RGB : JCS_EXT_BGR;

  jpeg_start_compress(&S.Info, TRUE);
  for (const auto& marker : *Markers)
    jpeg_write_marker(&S.Info, marker.first, reinterpret_cast<const JOCTET*>(marker.second.data()),
                      unsigned(marker.second.size()));
  const size_t stride = size_t(Source.Width) * (grayScale ? 1u : 3u);
  JSAMPROW rows[RowsPerCall];
  while (S.Info.next_scanline < S.Info.image_height) {
    if (CancelRequested()) return jrCancelled;
    JDIMENSION first = S.Info.next_scanline;
    JDIMENSION count = std::min<JDIMENSION>(RowsPerCall, S.Info.image_height - first);
    if (Source.Reader) {
      if (!FetchRows(*Source.Reader, Source.Band, int32_t(count), S.Err.IOFailure)) return jrLibraryError;
      for (JDIMENSION i = 0; i < count; ++i) rows[i] = Source.Band + size_t(i) * stride;
    } else {
      for (JDIMENSION i = 0; i < count; ++i) rows[i] = const_cast<uint8_t*>(Source.Bits) + size_t(first + i) * stride;
    }
    if (jpeg_write_scanlines(&S.Info, rows, count) == 0) return jrLibraryError;  // never: we never suspend
  }
  jpeg_finish_compress(&S.Info);
  return jrDone;
}

[[noreturn]] void RaiseLibraryError(const TJpegErrorManager& Err, const std::exception_ptr& IOFailure) {
  if (IOFailure) std::rethrow_exception(IOFailure);
  RaiseImagingError("JPEG Error %d: %s", Err.MessageCode, static_cast<const char*>(Err.Message));
}

// One save: the markers of the thread's metadata, then the rows.
bool EncodeJpeg(THandle Handle, const TEncodeRows& Source, int32_t Quality, bool Progressive, int32_t Subsampling,
                bool CarriesMetadata) {
  std::exception_ptr ioFailure;
  auto save = std::make_unique<TJpegSave>();
  SetupErrorManager(save->Err, &ioFailure);
  save->Info.err = &save->Err.Pub;
  const TMarkerList markers = CarriesMetadata ? MetadataMarkers(Source.GrayScale) : TMarkerList();
  int result = RunEncode(*save, Handle, Source, Quality, Progressive, Subsampling, &markers);
  jpeg_destroy_compress(&save->Info);
  if (result == jrCancelled) PollCancel();
  if (result != jrDone) RaiseLibraryError(save->Err, ioFailure);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TJpegFileFormat
// ---------------------------------------------------------------------------

TJpegFileFormat::TJpegFileFormat() : TJpegFileFormat(true) {}

TJpegFileFormat::TJpegFileFormat(bool BindOptions) {
  FName = "Joint Photographic Experts Group Image";
  FCanLoad = true;
  FCanSave = true;
  FIsMultiImageFormat = false;
  FSupportedFormats = TImageFormats{fmtGray8, fmtR8G8B8};
  SetMaskList("*.jpg,*.jpeg,*.jfif,*.jpe,*.jif");
  FQuality = 90;
  FProgressive = 0;
  if (BindOptions) {
    FReadsRows = true;
    FWritesRows = true;
    RegisterOptionVariable(OptJpegQuality, &FQuality);
    RegisterOptionVariable(OptJpegProgressive, &FProgressive);
    RegisterOptionVariable(OptJpegSubsampling, &FSubsampling);
  }
}

void TJpegFileFormat::SelectJpegIO() { JpegIO = CurrentIOTable(); }

void TJpegFileFormat::CheckOptionsValidity() {
  if (uint32_t(FQuality) - 1u > 99u) FQuality = 90;
  if (uint32_t(FSubsampling) > 2u) FSubsampling = jsYCbCr420;
}

bool TJpegFileFormat::TestFormat(THandle Handle) {
  if (!Handle) return false;
  TIOFunctions io = CurrentIOTable();
  uint8_t header[10];
  int32_t count = std::max<int32_t>(io.Read(Handle, header, sizeof header), 0);
  io.Seek(Handle, -count, smFromCurrent);
  return count == int32_t(sizeof header) && header[0] == 0xFF && header[1] == 0xD8;
}

TImageFormat TJpegFileFormat::AcceptedFormatFor(const TImageFormatInfo& Info) const {
  return Info.HasGrayChannel ? fmtGray8 : fmtR8G8B8;
}

bool TJpegFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  SelectJpegIO();
  Images.resize(1);
  std::exception_ptr ioFailure;
  auto load = std::make_unique<TJpegLoad>();
  SetupErrorManager(load->Err, &ioFailure);
  load->Info.err = &load->Err.Pub;
  load->WantMarkers = FCarriesMetadata && TMetadataScope::Current() != nullptr;
  int result;
  try {
    result = RunDecode(*load, Handle, FMayDecodeReduced);
  } catch (...) {
    // Our own calls between the library's (image creation) may raise.
    jpeg_destroy_decompress(&load->Info);
    ReleaseImage(load->Image);
    throw;
  }
  jpeg_destroy_decompress(&load->Info);
  if (result != jrDone) ReleaseImage(load->Image);
  switch (result) {
    case jrDone:
      break;
    case jrLibraryError:
      RaiseLibraryError(load->Err, ioFailure);
    case jrTooLarge:
      RaiseImagingError("JPEG image of %d x %d pixels is too large.", int64_t(load->Info.image_width),
                        int64_t(load->Info.image_height));
    case jrAboveLimit:
      CheckPixelLimit(load->Info.image_width, load->Info.image_height);
      return false;
    case jrCancelled:
      PollCancel();
      return false;
    default:
      return false;
  }
  if (load->IsCmyk) {
    // With a CMYK profile and the option set, the colours go through the
    // profile; otherwise the plain CMYK rule.
    const std::string* icc = ConvertToSRGBEnabled() ? LoadedIcc() : nullptr;
    if (icc && ConvertCmykToSRGB(static_cast<uint8_t*>(load->Image.Bits),
                                 size_t(load->Image.Width) * size_t(load->Image.Height), *icc, true))
      MarkLoadedToSRGB();
    else
      ConvertCmykRows(load->Image);
  }
  Images[0] = load->Image;
  return true;
}

bool TJpegFileFormat::WriteImages(THandle Handle, const TDynImageDataArray& Images, int32_t Index) {
  SelectJpegIO();
  TCompatibleImage compatible;
  if (!MakeCompatible(Images[size_t(Index)], compatible)) return false;
  const TImageData& image = compatible.Image;
  TEncodeRows source;
  source.Width = image.Width;
  source.Height = image.Height;
  source.GrayScale = image.Format == fmtGray8;
  source.Bits = static_cast<const uint8_t*>(image.Bits);
  return EncodeJpeg(Handle, source, FQuality, FProgressive != 0, FSubsampling, FCarriesMetadata);
}

std::unique_ptr<TRowReader> TJpegFileFormat::OpenRowReader(THandle Handle) {
  auto rows = std::make_unique<TJpegRows>();
  rows->IO = CurrentIOTable();
  SetupErrorManager(rows->Err, &rows->IOFailure);
  rows->Info.err = &rows->Err.Pub;
  rows->WantMarkers = FCarriesMetadata && TMetadataScope::Current() != nullptr;
  int result;
  try {
    result = RunOpenRows(*rows, Handle);
  } catch (...) {
    // Our own calls between the library's (the metadata) may raise.
    jpeg_destroy_decompress(&rows->Info);
    throw;
  }
  if (result != jrDone) jpeg_destroy_decompress(&rows->Info);
  switch (result) {
    case jrDone:
      return std::make_unique<TJpegRowReader>(std::move(rows));
    case jrLibraryError:
      RaiseLibraryError(rows->Err, rows->IOFailure);
    case jrTooLarge:
      RaiseImagingError("JPEG image of %d x %d pixels is too large.", int64_t(rows->Info.image_width),
                        int64_t(rows->Info.image_height));
    case jrAboveLimit:
      CheckPixelLimit(rows->Info.image_width, rows->Info.image_height);
      return nullptr;
    default:
      return nullptr;
  }
}

bool TJpegFileFormat::AcceptsRows(TImageFormat Format, bool RedFirst) const {
  return Format == fmtR8G8B8 || (Format == fmtGray8 && !RedFirst);
}

bool TJpegFileFormat::WriteRows(THandle Handle, TRowReader& Reader) {
  if (!AcceptsRows(Reader.Format, Reader.RedFirst)) return false;
  SelectJpegIO();
  TEncodeRows source;
  source.Width = Reader.Width;
  source.Height = Reader.Height;
  source.GrayScale = Reader.Format == fmtGray8;
  source.RedFirst = Reader.RedFirst;
  source.Reader = &Reader;
  std::vector<uint8_t> band(size_t(RowsPerCall) * size_t(Reader.Width) * (source.GrayScale ? 1u : 3u));
  source.Band = band.data();
  return EncodeJpeg(Handle, source, FQuality, FProgressive != 0, FSubsampling, FCarriesMetadata);
}

// ---------------------------------------------------------------------------
// TCustomIOJpegFileFormat
// ---------------------------------------------------------------------------

TCustomIOJpegFileFormat::TCustomIOJpegFileFormat() : TJpegFileFormat(false) {
  FCustomIO = CurrentIOTable();
  // The colour of a JNG must keep the size of its alpha channel.
  FMayDecodeReduced = false;
  FCarriesMetadata = false;
}

void TCustomIOJpegFileFormat::SelectJpegIO() { JpegIO = FCustomIO; }

}  // namespace Imaging
