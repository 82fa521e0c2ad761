// HEIF/HEIC handler over libheif.
//
// A load reads the whole file into memory and hands it to a libheif context,
// checks the size of the primary image against the pixel limit before
// anything is decoded, and has libheif decode it to interleaved RGB(A) with
// its transformations applied (libheif's default), 8 bits per channel or, for
// deeper images, 16-bit words holding the coded bits, which are widened here
// to the full 16-bit range by repeating their top bits below them.
//
// libheif cannot stop a decode under way, so the decode runs through
// RunCancellable: a cancel ends the load within a few milliseconds and the
// decode finishes alone.
#include "ImagingHeif.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libheif/heif.h>

#include "ImagingLazyLibrary.h"

#include "ImagingAvif.h"
#include "ImagingCodecWork.h"

namespace Imaging {

namespace {

// The functions of the library this handler calls, opened on first use.
struct THeifLibrary {
  static constexpr const char* Name = VORELLE_HEIF_LIBRARY;
  VORELLE_LAZY_FUNCTION(heif_context_alloc)
  VORELLE_LAZY_FUNCTION(heif_context_free)
  VORELLE_LAZY_FUNCTION(heif_context_get_primary_image_handle)
  VORELLE_LAZY_FUNCTION(heif_context_read_from_memory_without_copy)
  VORELLE_LAZY_FUNCTION(heif_context_set_max_decoding_threads)
  VORELLE_LAZY_FUNCTION(heif_context_set_maximum_image_size_limit)
  VORELLE_LAZY_FUNCTION(heif_decode_image)
  VORELLE_LAZY_FUNCTION(heif_decoding_options_alloc)
  VORELLE_LAZY_FUNCTION(heif_decoding_options_free)
  VORELLE_LAZY_FUNCTION(heif_image_get_bits_per_pixel_range)
  VORELLE_LAZY_FUNCTION(heif_image_get_height)
  VORELLE_LAZY_FUNCTION(heif_image_get_plane_readonly)
  VORELLE_LAZY_FUNCTION(heif_image_get_width)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_height)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_luma_bits_per_pixel)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_width)
  VORELLE_LAZY_FUNCTION(heif_image_handle_has_alpha_channel)
  VORELLE_LAZY_FUNCTION(heif_image_handle_release)
  VORELLE_LAZY_FUNCTION(heif_image_release)
  VORELLE_LAZY_FUNCTION(heif_init)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_raw_color_profile_size)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_raw_color_profile)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_number_of_metadata_blocks)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_list_of_metadata_block_IDs)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_metadata_type)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_metadata_content_type)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_metadata_size)
  VORELLE_LAZY_FUNCTION(heif_image_handle_get_metadata)
};
const THeifLibrary& Heif() { return LazyLibrary<THeifLibrary>(); }

int CodecThreads() {
  static const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  return threads;
}

// libheif's plugins are loaded once for the process.
void InitLibheif() {
  static const bool ready = [] {
    Heif().heif_init(nullptr);
    return true;
  }();
  (void)ready;
}

[[noreturn]] void RaiseHeifError(const char* Step, const heif_error& Error) {
  RaiseImagingError("HEIF Error while %s: %s", Step,
                    Error.message && Error.message[0] ? Error.message : "unknown error");
}

// The profile and the EXIF and XMP blocks of the primary image, for the
// metadata scope. libheif applies the file's rotation, mirroring and
// cropping, so the EXIF orientation must not be applied again.
void ReadMetadata(heif_image_handle* Handle) {
  if (!TMetadataScope::Current()) return;
  MarkLoadedUpright();
  const size_t iccSize = Heif().heif_image_handle_get_raw_color_profile_size(Handle);
  if (iccSize && MetadataWanted(mkIcc) && MetadataBlockFits(mkIcc, iccSize)) {
    std::string icc(iccSize, '\0');
    if (Heif().heif_image_handle_get_raw_color_profile(Handle, icc.data()).code == heif_error_Ok)
      AcceptIcc(icc.data(), icc.size());
  }
  const int count = Heif().heif_image_handle_get_number_of_metadata_blocks(Handle, nullptr);
  if (count <= 0 || count > 64) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  Heif().heif_image_handle_get_list_of_metadata_block_IDs(Handle, nullptr, ids.data(), count);
  for (heif_item_id id : ids) {
    const std::string type = Heif().heif_image_handle_get_metadata_type(Handle, id);
    const char* content = Heif().heif_image_handle_get_metadata_content_type(Handle, id);
    const bool exif = type == "Exif";
    const bool xmp = type == "mime" && content && std::string(content) == "application/rdf+xml";
    if (!exif && !xmp) continue;
    const TMetadataKind kind = exif ? mkExif : mkXmp;
    const size_t size = Heif().heif_image_handle_get_metadata_size(Handle, id);
    if (!size || !MetadataWanted(kind) || !MetadataBlockFits(kind, size)) continue;
    std::string block(size, '\0');
    if (Heif().heif_image_handle_get_metadata(Handle, id, block.data()).code != heif_error_Ok) continue;
    if (exif)
      AcceptExif(block.data(), block.size());
    else
      AcceptXmp(block.data(), block.size());
  }
}

// Everything a decode holds; released by whichever thread lets go last.
struct THeifDecode {
  std::vector<uint8_t> Data;
  heif_context* Context = nullptr;
  heif_image_handle* Primary = nullptr;
  heif_decoding_options* Options = nullptr;
  heif_image* Image = nullptr;
  heif_error Error{heif_error_Ok, heif_suberror_Unspecified, ""};
  std::string Message;  // the error's text, kept beyond the context
  heif_colorspace Space = heif_colorspace_RGB;
  heif_chroma Chroma = heif_chroma_interleaved_RGB;
  THeifDecode() = default;
  THeifDecode(const THeifDecode&) = delete;
  THeifDecode& operator=(const THeifDecode&) = delete;
  ~THeifDecode() {
    if (Image) Heif().heif_image_release(Image);
    if (Options) Heif().heif_decoding_options_free(Options);
    if (Primary) Heif().heif_image_handle_release(Primary);
    if (Context) Heif().heif_context_free(Context);
  }
};

}  // namespace

THEIFFileFormat::THEIFFileFormat() {
  FName = "High Efficiency Image File Format";
  FCanLoad = true;
  FCanSave = false;
  FIsMultiImageFormat = false;
  SetMaskList("*.heic,*.heif,*.hif");
}

bool THEIFFileFormat::TestFormat(THandle Handle) {
  const std::vector<uint8_t> box = ReadFileTypeBox(Handle);
  // AVIF files are HEIF files too, but belong to the AVIF handler.
  if (FileTypeHasBrand(box.data(), box.size(), {"avif", "avis"})) return false;
  return FileTypeHasBrand(box.data(), box.size(),
                          {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1", "mif2"});
}

bool THEIFFileFormat::ReadImages(THandle Handle, TDynImageDataArray& Images, bool) {
  InitLibheif();
  const TIOFunctions io = CurrentIOTable();
  auto state = std::make_shared<THeifDecode>();
  state->Data = ReadRemainingBytes(io, Handle);
  if (state->Data.empty()) return false;

  // The sizes the file declares, before libheif parses it.
  CheckDeclaredSizes(state->Data);
  state->Context = Heif().heif_context_alloc();
  if (!state->Context) RaiseImagingError("HEIF Error: the decoder could not be created.");
  // No side of an image within the pixel limit is longer than the limit.
  const int64_t limit = MaxPixels();
  if (limit > 0 && limit < 32768) Heif().heif_context_set_maximum_image_size_limit(state->Context, int(limit));
  Heif().heif_context_set_max_decoding_threads(state->Context, CodecThreads());
  heif_error err = Heif().heif_context_read_from_memory_without_copy(state->Context, state->Data.data(),
                                                              state->Data.size(), nullptr);
  if (err.code != heif_error_Ok) RaiseHeifError("reading the file structure", err);
  err = Heif().heif_context_get_primary_image_handle(state->Context, &state->Primary);
  if (err.code != heif_error_Ok) RaiseHeifError("finding the primary image", err);

  ReadMetadata(state->Primary);
  // The size the file declares, checked before anything is decoded.
  CheckPixelLimit(Heif().heif_image_handle_get_width(state->Primary), Heif().heif_image_handle_get_height(state->Primary));
  const bool alpha = Heif().heif_image_handle_has_alpha_channel(state->Primary) != 0;
  const bool deep = Heif().heif_image_handle_get_luma_bits_per_pixel(state->Primary) > 8;
  state->Chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                       : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  state->Options = Heif().heif_decoding_options_alloc();

  RunCancellable(state, [](THeifDecode& S) {
    S.Error = Heif().heif_decode_image(S.Primary, &S.Image, S.Space, S.Chroma, S.Options);
    if (S.Error.code != heif_error_Ok && S.Error.message) S.Message = S.Error.message;
  });
  if (state->Error.code != heif_error_Ok) {
    state->Error.message = state->Message.c_str();
    RaiseHeifError("decoding", state->Error);
  }

  const heif_image* image = state->Image;
  const int width = Heif().heif_image_get_width(image, heif_channel_interleaved);
  const int height = Heif().heif_image_get_height(image, heif_channel_interleaved);
  if (width <= 0 || height <= 0) RaiseImagingError("HEIF image has invalid dimensions.");
  CheckPixelLimit(width, height);
  int stride = 0;
  const uint8_t* plane = Heif().heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  if (!plane || stride <= 0) RaiseImagingError("HEIF Error: the decoded image has no pixels.");
  const int bits = deep ? Heif().heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved) : 8;
  if (bits < 8 || bits > 16) RaiseImagingError("HEIF image has an unsupported depth of %d bits.", bits);

  const TImageFormat format = deep ? (alpha ? fmtA16R16G16B16 : fmtR16G16B16) : (alpha ? fmtA8R8G8B8 : fmtR8G8B8);
  Images.resize(1);
  TImageData& out = Images[0];
  if (!CreateImageUncleared(width, height, format, out)) return false;
  const size_t channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    if ((y & 255) == 0) PollCancel();
    const uint8_t* row = plane + size_t(y) * size_t(stride);
    if (!deep) {
      uint8_t* dst = static_cast<uint8_t*>(out.Bits) + size_t(y) * size_t(width) * channels;
      for (int x = 0; x < width; ++x, row += channels, dst += channels) {
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
        if (alpha) dst[3] = row[3];
      }
    } else {
      const int up = 16 - bits, down = bits - up;
      uint16_t* dst = static_cast<uint16_t*>(out.Bits) + size_t(y) * size_t(width) * channels;
      const uint16_t mask = uint16_t((1u << bits) - 1);
      auto widen = [&](const uint8_t* P) {
        uint16_t word;
        std::memcpy(&word, P, 2);  // little-endian words: this host's order
        const uint32_t v = word & mask;
        return uint16_t(down >= 0 ? (v << up) | (v >> down) : v << up);
      };
      for (int x = 0; x < width; ++x, row += channels * 2, dst += channels) {
        dst[0] = widen(row + 4);
        dst[1] = widen(row + 2);
        dst[2] = widen(row);
        if (alpha) dst[3] = widen(row + 6);
      }
    }
  }
  return true;
}

}  // namespace Imaging
