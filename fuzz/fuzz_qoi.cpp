// libFuzzer target: arbitrary bytes through the QOI reader, once decoded in
// place from memory and once read block by block through a stream. Both
// ways must agree: the same pixels, or both refusing the bytes with the
// same reason.
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzLoad.h"

namespace {

// The reason of a failed load (without the framework's words that name the
// source), or empty after a successful one.
std::string LoadWay(bool FromStream, const uint8_t* Data, size_t Size, Imaging::TDynImageDataArray& Images) {
  Imaging::TImageFileFormat* handler = Imaging::FindHandlerByExtension("qoi");
  try {
    if (FromStream) {
      Imaging::TMemoryStream stream(std::vector<uint8_t>(Data, Data + Size));
      handler->LoadFromStream(&stream, Images);
    } else {
      handler->LoadFromMemory(Data, int32_t(Size), Images);
    }
  } catch (const Imaging::EImagingError& e) {
    // Without the names of the memory block or stream.
    const std::string what = e.what();
    size_t at = what.find(" does not contain valid image");
    if (at == std::string::npos) at = what.find("Exception Message:");
    return at == std::string::npos ? what : what.substr(at);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Fuzz::Init();
  if (Size > Fuzz::MaxInput) return 0;
  Imaging::TDynImageDataArray inPlace, streamed;
  const std::string a = LoadWay(false, Data, Size, inPlace), b = LoadWay(true, Data, Size, streamed);
  bool same = a == b && inPlace.size() == streamed.size();
  for (size_t i = 0; same && i < inPlace.size(); ++i)
    same = inPlace[i].Format == streamed[i].Format && inPlace[i].Size == streamed[i].Size &&
           std::memcmp(inPlace[i].Bits, streamed[i].Bits, size_t(inPlace[i].Size)) == 0;
  Imaging::ReleaseImageArray(inPlace);
  Imaging::ReleaseImageArray(streamed);
  if (!same) std::abort();
  return 0;
}
