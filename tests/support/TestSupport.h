// Helpers for the test programs: temporary folders, the peer corpus, peer
// tools (ImageMagick, netpbm, Pillow) and small image builders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Imaging.h"

namespace TestSupport {

// The peer corpus folder (read in place, never copied): the environment
// variable VORELLE_CORPUS when it is set, else the folder chosen when the
// build was configured (VORELLE_CORPUS_DIR, by default ../shared/corpus
// beside the project).
std::filesystem::path CorpusDir();
// True when the corpus folder is there.
bool HaveCorpus();
// The project's source folder.
std::filesystem::path SourceDir();
// A fresh empty folder for one test, removed when the object goes away.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

private:
  std::filesystem::path FPath;
};

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& Path);
void WriteFileBytes(const std::filesystem::path& Path, const std::vector<uint8_t>& Data);

// Runs a shell command; returns its exit status and collects standard output.
int RunCommand(const std::string& Command, std::string* Output = nullptr);
// True when a program is on the PATH.
bool HaveProgram(const std::string& Program);
// Debian's Python with Pillow (the PATH may hold another Python).
std::string PillowPython();
bool HavePillow();

// Makes the imaging core ready (idempotent).
void InitCore();

// An image filled with reproducible pseudo-random bytes (every byte value
// occurs); indexed formats get a random palette.
Imaging::TImageData RandomImage(int32_t Width, int32_t Height, Imaging::TImageFormat Format, uint32_t Seed);

// The bytes of a wide-gamut RGB profile (the Adobe RGB primaries, gamma
// 2.2) made with Little CMS.
std::string WideGamutProfile();
// The bytes of a gray profile (D50, gamma 2.2) made with Little CMS.
std::string GrayProfile();

// Decodes a file with ImageMagick into 8-bit RGBA rows (top-down). Returns
// false when the peer fails.
bool PeerDecodeRGBA(const std::string& FileName, int32_t& Width, int32_t& Height, std::vector<uint8_t>& Rgba,
                    const std::string& MagickPrefix = "");
// Our decode of the first image of a file as 8-bit RGBA rows.
bool OwnDecodeRGBA(const std::string& FileName, int32_t& Width, int32_t& Height, std::vector<uint8_t>& Rgba);

// Runs Body in a forked child and returns what it returned (its exit
// status, 0 to 125), or -1 when the child ended otherwise. With
// ExtraAddressSpace the child may map at most that many bytes beyond what
// it has mapped when it starts (RLIMIT_AS), so an allocation beyond that
// bound fails there instead of being made.
int RunInChild(const std::function<int()>& Body, uint64_t ExtraAddressSpace = 0);
// False in sanitizer builds, whose shadow memory needs an unbounded address
// space: RunInChild's limit cannot be used there.
bool CanLimitAddressSpace();
// The resident memory of this process now (bytes), from /proc/self/statm.
uint64_t ResidentBytes();

// A stream that keeps of what is written only its size and its first and
// last Keep bytes (as first written at the end; what is written again after
// a seek back only counts), for writers of large images. Reads give nothing.
class TSinkStream : public Imaging::TStream {
public:
  explicit TSinkStream(size_t Keep = 0) : FKeep(Keep) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, Imaging::TSeekMode Origin) override;
  int64_t GetSize() override { return FSize; }
  std::vector<uint8_t> First, Last;

private:
  size_t FKeep;
  int64_t FSize = 0, FPosition = 0;
};

// Sets an environment variable for one scope (unset when Value is null) and
// puts back what it was.
class TScopedEnv {
public:
  TScopedEnv(const char* Name, const char* Value);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
  std::string FName, FOld;
  bool FHad = false;
};

}  // namespace TestSupport

// Skips the current test, naming the folder it looked for, when the peer
// corpus is not there (a clone without it); where it is, as in CI, the test
// runs and a missing part of it fails the test.
#define REQUIRE_CORPUS()                                                                                   \
  do {                                                                                                     \
    if (!TestSupport::HaveCorpus())                                                                        \
      GTEST_SKIP() << "the peer corpus folder \"" << TestSupport::CorpusDir().string()                      \
                   << "\" is not there (set VORELLE_CORPUS to the folder that holds it)";                  \
  } while (0)

// Skips the current test with a clear message when a peer tool is missing.
#define REQUIRE_PROGRAM(Program)                                                   \
  do {                                                                             \
    if (!TestSupport::HaveProgram(Program)) GTEST_SKIP() << "peer tool " << Program << " is not installed"; \
  } while (0)
