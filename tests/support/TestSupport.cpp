/*
 * Test helpers that find the corpus and source folders, make per-test temporary folders, run shell
 * commands and peer tools, and build random images and ICC profiles. Two decoders give 8-bit RGBA
 * rows from ImageMagick and from the imaging core so tests can compare them. RunInChild forks a
 * child that can run under an address-space cap, TSinkStream counts written bytes while keeping
 * only their ends, and TScopedEnv sets an environment variable for one scope.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace TestSupport {

fs::path CorpusDir() {
  // An empty VORELLE_CORPUS counts as unset, so the folder chosen at configure time is used.
  const char* chosen = std::getenv("VORELLE_CORPUS");
  return fs::path(chosen && *chosen ? chosen : VORELLE_CORPUS_DIR);
}

bool HaveCorpus() {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  return fs::is_directory(CorpusDir(), ec);
}
fs::path SourceDir() { return fs::path(VORELLE_SOURCE_DIR); }

TempDir::TempDir() {
  const char* base = std::getenv("VORELLE_TEST_TMP");
  // Only an unset VORELLE_TEST_TMP falls back to the system temporary folder; an empty value is
  // used as given.
  fs::path root = base ? fs::path(base) : fs::temp_directory_path() / "vorelle-tests";
  fs::create_directories(root);
  std::string tmpl = (root / "t-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  FPath = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(FPath, ec);
}

std::vector<uint8_t> ReadFileBytes(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  // The extra parentheses stop the line being parsed as a function declaration; a file that cannot
  // be opened gives an empty vector.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& Path, const std::vector<uint8_t>& Data) {
  std::ofstream out(Path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
}

int RunCommand(const std::string& Command, std::string* Output) {
  FILE* pipe = popen(Command.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 65536> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
    if (Output) Output->append(buf.data(), n);
  int status = pclose(pipe);
  // A command ended by a signal gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& Program) {
  return RunCommand("command -v '" + Program + "' >/dev/null 2>&1") == 0;
}

std::string PillowPython() { return "/usr/bin/python3"; }

bool HavePillow() { return RunCommand(PillowPython() + " -c 'import PIL' >/dev/null 2>&1") == 0; }

void InitCore() { Imaging::InitImaging(); }

Imaging::TImageData RandomImage(int32_t Width, int32_t Height, Imaging::TImageFormat Format, uint32_t Seed) {
  using namespace Imaging;
  InitCore();
  TImageData img;
  if (!CreateImage(Width, Height, Format, img)) throw std::runtime_error("CreateImage failed");
  std::mt19937 rng(Seed);
  auto* p = static_cast<uint8_t*>(img.Bits);
  // The top 8 bits of each 32-bit draw fill one byte, so the same Seed always gives the same
  // pixels.
  for (int32_t i = 0; i < img.Size; ++i) p[i] = uint8_t(rng() >> 24);
  if (img.Palette) {
    TImageFormatInfo info;
    QueryFormatInfo(img.Format, info);
    // Palette colours take whole draws after the pixel bytes, so they too depend only on Seed.
    for (int32_t i = 0; i < info.PaletteEntries; ++i) img.Palette[i].Color = rng();
  }
  return img;
}

bool PeerDecodeRGBA(const std::string& FileName, int32_t& Width, int32_t& Height, std::vector<uint8_t>& Rgba,
                    const std::string& MagickPrefix) {
  std::string dims;
  // The [0] suffix makes ImageMagick read only the first frame; MagickPrefix goes inside the
  // quotes before the name.
  std::string quoted = "'" + MagickPrefix + FileName + "[0]'";
  if (RunCommand("identify -format '%w %h' " + quoted + " 2>/dev/null", &dims) != 0) return false;
  std::istringstream is(dims);
  if (!(is >> Width >> Height)) return false;
  std::string raw;
  if (RunCommand("convert " + quoted + " -depth 8 rgba:- 2>/dev/null", &raw) != 0) return false;
  Rgba.assign(raw.begin(), raw.end());
  // A 3 by 2 image must give exactly 24 bytes; any other length counts as a failed decode.
  return Rgba.size() == size_t(Width) * size_t(Height) * 4;
}

bool OwnDecodeRGBA(const std::string& FileName, int32_t& Width, int32_t& Height, std::vector<uint8_t>& Rgba) {
  using namespace Imaging;
  InitCore();
  TImageData img;
  if (!ReadImageFile(FileName, img)) return false;
  if (!ChangeImageFormat(img, fmtA8R8G8B8)) {
    ReleaseImage(img);
    return false;
  }
  Width = img.Width;
  Height = img.Height;
  Rgba.resize(size_t(img.Width) * img.Height * 4);
  auto* p = static_cast<const uint8_t*>(img.Bits);
  // Bytes 0 and 2 of each pixel are swapped, turning the core's B,G,R,A memory order into R,G,B,A.
  for (size_t i = 0; i < size_t(img.Width) * img.Height; ++i) {
    Rgba[i * 4 + 0] = p[i * 4 + 2];
    Rgba[i * 4 + 1] = p[i * 4 + 1];
    Rgba[i * 4 + 2] = p[i * 4 + 0];
    Rgba[i * 4 + 3] = p[i * 4 + 3];
  }
  ReleaseImage(img);
  return true;
}

namespace {

uint64_t StatmField(int Index) {
  std::ifstream in("/proc/self/statm");
  uint64_t value = 0;
  // Reads Index+1 numbers and keeps the last; statm counts pages, field 0 being the total size and
  // field 1 the resident set.
  for (int i = 0; i <= Index && in; ++i) in >> value;
  // A read failure gives 0.
  return in ? value * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

bool CanLimitAddressSpace() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

uint64_t ResidentBytes() { return StatmField(1); }

int RunInChild(const std::function<int()>& Body, uint64_t ExtraAddressSpace) {
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // 126 reports an exception from Body; 127 reports that the limit could not be set.
    int result = 126;
    try {
      if (ExtraAddressSpace > 0) {
        // The cap is the child's current size plus the extra: 200 MB mapped and 64 MB extra give a
        // 264 MB limit.
        const rlim_t limit = rlim_t(StatmField(0) + ExtraAddressSpace);
        struct rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(127);
      }
      result = Body();
    } catch (...) {
      result = 126;
    }
    ::_exit(result);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int32_t TSinkStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  if (FPosition == FSize) {
    // head is the room left in First: with FKeep 4, 3 bytes kept and Count 10, only 1 byte is
    // added.
    const size_t head = std::min(size_t(Count), FKeep - std::min(FKeep, First.size()));
    First.insert(First.end(), p, p + head);
    Last.insert(Last.end(), p, p + Count);
    // Last keeps only the final FKeep bytes.
    if (Last.size() > FKeep) Last.erase(Last.begin(), Last.end() - ptrdiff_t(FKeep));
  }
  FPosition += Count;
  // Writes made after a seek back or past the end are not recorded but still move the size to the
  // furthest position.
  FSize = std::max(FSize, FPosition);
  return Count;
}

int64_t TSinkStream::Seek(int64_t Offset, Imaging::TSeekMode Origin) {
  // Any origin other than from-beginning or from-current is measured from the end.
  const int64_t base = Origin == Imaging::smFromBeginning ? 0 : Origin == Imaging::smFromCurrent ? FPosition : FSize;
  // A negative target gives -1 and leaves the position unchanged; positions past the end are
  // allowed.
  if (base + Offset < 0) return -1;
  FPosition = base + Offset;
  return FPosition;
}

TScopedEnv::TScopedEnv(const char* Name, const char* Value) : FName(Name) {
  const char* old = std::getenv(Name);
  FHad = old != nullptr;
  // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
  // returned.
  if (old) FOld = old;
  if (Value)
    ::setenv(Name, Value, 1);
  else
    ::unsetenv(Name);
}

TScopedEnv::~TScopedEnv() {
  if (FHad)
    ::setenv(FName.c_str(), FOld.c_str(), 1);
  else
    ::unsetenv(FName.c_str());
}

namespace {

// The bytes of Profile, which is closed.
std::string TakeProfileBytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // The first call, with no buffer, only reports the size; the second fills the string.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  // The profile is closed here, so callers must not use the handle afterwards.
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace

std::string WideGamutProfile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.19921875);
  // One curve object serves all three channels.
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  return TakeProfileBytes(profile);
}

std::string GrayProfile() {
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
  cmsFreeToneCurve(gamma);
  return TakeProfileBytes(profile);
}

}  // namespace TestSupport
