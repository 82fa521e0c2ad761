// vorelle-convert: the conversion job of the main window, run from a
// terminal over the given files with the stored options.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ConversionJob.h"
#include "OptionsStore.h"
#include "OutputFormats.h"
#include "OutputSettings.h"
#include "Settings.h"
#include "Translator.h"

#ifndef VORELLE_VERSION
// Used when the build defines no version, so --version still prints something.
#define VORELLE_VERSION "0"
#endif

namespace fs = std::filesystem;
using namespace Vorelle;

namespace {

// Exit statuses of Run, as the usage text states them; 130 follows the shell convention of 128
// plus the number of SIGINT.
constexpr int ExitComplete = 0;
constexpr int ExitFailures = 1;
constexpr int ExitUsage = 2;
constexpr int ExitCancelled = 130;

// Set only by OnInterrupt and read by TCommandLineHost::ProcessMessages; sig_atomic_t is the type
// a signal handler may write.
volatile sig_atomic_t InterruptRequested = 0;
// The running job; Ctrl-C cancels it from the signal handler (an atomic
// store), which makes its reads and writes fail at once.
std::atomic<TConversionJob*> InterruptedJob{nullptr};

// Does only signal-safe work: sets the flag, makes an atomic store through RequestCancel, and
// resets SIGINT to its default. The second Ctrl-C therefore ends the process with the default
// action instead of calling this again.
void OnInterrupt(int) {
  InterruptRequested = 1;
  if (TConversionJob* job = InterruptedJob.load()) job->RequestCancel();
  // A second Ctrl-C ends the program at once.
  signal(SIGINT, SIG_DFL);
}

// Printed by --help; the exit statuses and option names here must stay in step with the constants
// above and with ParseCommandLine.
const char* const UsageText =
    "Usage: vorelle-convert [options] PATH...\n"
    "Converts every image file among PATH (folders are skipped unless -r is given)\n"
    "to every selected output format, into\n"
    "\"<output dir>/Converted Images/<file name>/\", and writes the run log\n"
    "\"Vorelle.log\" there (\"Vorelle (2).log\" and so on while another run writes\n"
    "that one). The stored options are used; the options below change them for\n"
    "this run only, unless --save is given.\n"
    "\n"
    "  --output-dir DIR    folder under which \"Converted Images\" is created\n"
    "  --formats EXT,...   output formats to write (extensions of --list-formats)\n"
    "  --all-formats       write every output format\n"
    "  --no-log            do not write the run log\n"
    "  --launch-log        open the run log at the end\n"
    "  --open              open the output folder at the end\n"
    "  --option ID=VALUE   set a numbered imaging option (for example 10=90 for\n"
    "                      JPEG quality 90)\n"
    "  --quality N         JPEG, JNG, MNG and JPEG 2000 quality (1 to 100)\n"
    "  --png-level N       PNG compression level (0 to 9)\n"
    "  --resize WxH        fit every image within W x H pixels\n"
    "  --resize P%         scale every image by P percent (--resize none: keep)\n"
    "  --background COLOR  flatten transparent pixels onto COLOR (#RRGGBB, white,\n"
    "                      black ...) in formats without alpha (none: keep)\n"
    "  --dither            Floyd-Steinberg dithering for GIF, XPM and other\n"
    "                      indexed outputs\n"
    "  --no-auto-orient    keep the stored pixels and the camera's orientation tag\n"
    "                      instead of turning pictures upright\n"
    "  --strip             leave EXIF and XMP out of the outputs (the colour\n"
    "                      profile stays)\n"
    "  --to-srgb           convert pictures with a colour profile to sRGB for\n"
    "                      formats without one (CMYK through its profile)\n"
    "  --set NAME=VALUE    set an output setting by its name (see --list-formats)\n"
    "  --max-pixels N      refuse images of more than N pixels (default\n"
    "                      178000000; 0 = no limit)\n"
    "  -j, --jobs N        convert N files at once (default: one per processor\n"
    "                      core); the log keeps the order of the files\n"
    "  -r, --recursive     convert the image files inside the given folders, keeping\n"
    "                      the tree: \"Converted Images/<folder>/<sub>/<file name>/\"\n"
    "  --skip-existing     leave outputs that exist and are not empty as they are\n"
    "                      (a run killed half way resumes where it stopped)\n"
    "  --files-from FILE   convert the paths listed in FILE, one a line (- for\n"
    "                      standard input), read as the run goes\n"
    "  -0, --null          the list of --files-from is separated by NUL characters\n"
    "                      (find -print0)\n"
    "  --log FILE          write the run log to FILE\n"
    "  --json              report every file and output as one JSON object a line\n"
    "                      on standard output, then a summary object\n"
    "  --list-formats      list the output formats and which are selected\n"
    "  --save              store the given options (as the Options dialog does)\n"
    "  --help              show this text\n"
    "  --version           show the program version\n"
    "\n"
    "Ctrl-C cancels the run at once. Exit status: 0 when every\n"
    "output of every supported file was written, 1 when anything failed or was not\n"
    "supported, 2 for a usage error, 130 after a cancel.\n";

// What ParseCommandLine gathers, applied later by StoredOptionsWith and SaveGivenOptions; optional
// members tell "not given" apart from any value.
struct TCommandLine {
  std::optional<std::string> OutputDir;
  std::optional<std::vector<std::string>> Formats;
  bool AllFormats = false;
  bool NoLog = false;
  bool LaunchLog = false;
  bool Open = false;
  // Pairs of imaging option id and value from --option, set through Imaging::SetImagingOption in
  // Run before the options are read.
  std::vector<std::pair<int32_t, int32_t>> ImagingOptions;
  // Output settings given for this run (and stored by --save), in order.
  std::vector<std::pair<const TOutputSetting*, int32_t>> OutputValues;
  std::optional<int32_t> MaxPixels;
  // Evaluated when the struct is built, so the default is one worker per core unless -j or --jobs
  // replaces it.
  int32_t Jobs = TConversionJob::DefaultWorkerCount();
  bool ListFormats = false;
  bool Save = false;
  bool Help = false;
  bool Version = false;
  bool Recursive = false;
  bool SkipExisting = false;
  std::optional<std::string> FilesFrom;
  bool NullSeparated = false;
  std::optional<std::string> LogFile;
  bool Json = false;
  std::vector<std::string> Paths;
};

// Thrown for any command-line mistake; Run turns it into ExitUsage.
struct EUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts only a whole decimal int32: "42" gives 42, while "", "42x" and "99999999999" give false.
// strtoll skips leading whitespace, so a leading space is refused explicitly. The end pointer must
// reach the terminator, and errno catches overflow of long long.
bool ParseInt32(const std::string& Text, int32_t& Value) {
  if (Text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(Text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX || Text[0] == ' ') return false;
  Value = int32_t(v);
  return true;
}

// ASCII only; bytes outside A to Z, including those of UTF-8 sequences, are left as they are.
std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return S;
}

// Walks argv once, left to right. Options with a value take it either as "--opt=value" or from the
// next argument. Later options add to or override earlier ones, in order.
TCommandLine ParseCommandLine(int argc, char** argv) {
  TCommandLine cl;
  bool onlyPaths = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // For "--output-dir=/tmp" this returns "/tmp". For "--output-dir /tmp" it consumes the next
    // argument by advancing i, so the loop does not see that argument again. A missing value at
    // the end of argv is a usage error.
    auto value = [&](const std::string& Option) -> std::string {
      size_t eq = arg.find('=');
      if (eq != std::string::npos && arg.compare(0, eq, Option) == 0) return arg.substr(eq + 1);
      if (i + 1 >= argc) throw EUsage(Option + " needs a value");
      return argv[++i];
    };
    // Matches the bare option or the option followed by "=", so "--formats=png" matches
    // "--formats" but "--formatsx" does not.
    auto is = [&](const std::string& Option) {
      return arg == Option || (arg.compare(0, Option.size() + 1, Option + "=") == 0);
    };
    // An argument that is empty, does not start with '-', or is a lone "-" is taken as a path, as
    // is everything after "--".
    if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
      cl.Paths.push_back(arg);
    } else if (arg == "--") {
      onlyPaths = true;
    } else if (is("--output-dir")) {
      std::string dir = value("--output-dir");
      if (dir.empty()) throw EUsage("--output-dir needs a folder");
      cl.OutputDir = dir;
    } else if (is("--formats")) {
      std::vector<std::string> list;
      // Comma list; empty items such as those of "png,,jpg" are dropped and the rest are
      // lower-cased, to be matched against the format list in StoredOptionsWith.
      std::stringstream ss(value("--formats"));
      for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) list.push_back(Lower(item));
      cl.Formats = list;
    } else if (arg == "--all-formats") {
      cl.AllFormats = true;
    } else if (arg == "--no-log") {
      cl.NoLog = true;
    } else if (arg == "--launch-log") {
      cl.LaunchLog = true;
    } else if (arg == "--open") {
      cl.Open = true;
    } else if (is("--option")) {
      std::string v = value("--option");
      size_t eq = v.find('=');
      int32_t id = 0, val = 0;
      // Both halves must be integers: "10=90" gives id 10 and value 90, while "10" or "a=1" is a
      // usage error.
      if (eq == std::string::npos || !ParseInt32(v.substr(0, eq), id) || !ParseInt32(v.substr(eq + 1), val))
        throw EUsage("--option needs ID=VALUE with integers, not \"" + v + "\"");
      cl.ImagingOptions.emplace_back(id, val);
      // When the id belongs to a named output setting, the value is also recorded as that setting,
      // so it reaches the run options and --save.
      if (const TOutputSetting* setting = FindOutputSettingByOption(id)) cl.OutputValues.emplace_back(setting, val);
    } else if (is("--quality")) {
      std::string v = value("--quality");
      int32_t q = 0;
      if (!ParseInt32(v, q) || q < 1 || q > 100) throw EUsage("--quality needs a quality from 1 to 100, not \"" + v + "\"");
      // One quality value goes to all four quality settings.
      for (const char* name : {"Jpeg.Quality", "Jng.Quality", "Mng.Quality", "Jp2.Quality"})
        cl.OutputValues.emplace_back(FindOutputSetting(name), q);
    } else if (is("--png-level")) {
      std::string v = value("--png-level");
      int32_t n = 0;
      if (!ParseInt32(v, n) || n < 0 || n > 9) throw EUsage("--png-level needs a level from 0 to 9, not \"" + v + "\"");
      cl.OutputValues.emplace_back(FindOutputSetting("Png.CompressLevel"), n);
    } else if (is("--resize")) {
      // Lower-cased first so "800X600" and "NONE" parse. The cases are tried in order: "none",
      // then a percent such as "50%" (1 to 1000), then "WxH" such as "800x600" (each 1 to 65535).
      std::string v = Lower(value("--resize"));
      size_t x = v.find('x');
      int32_t w = 0, h = 0, p = 0;
      if (v == "none") {
        cl.OutputValues.emplace_back(FindOutputSetting("Resize.Mode"), Imaging::rmNone);
      } else if (!v.empty() && v.back() == '%' && ParseInt32(v.substr(0, v.size() - 1), p) && p >= 1 && p <= 1000) {
        cl.OutputValues.emplace_back(FindOutputSetting("Resize.Mode"), Imaging::rmPercent);
        cl.OutputValues.emplace_back(FindOutputSetting("Resize.Percent"), p);
      } else if (x != std::string::npos && ParseInt32(v.substr(0, x), w) && ParseInt32(v.substr(x + 1), h) && w >= 1 &&
                 h >= 1 && w <= 65535 && h <= 65535) {
        cl.OutputValues.emplace_back(FindOutputSetting("Resize.Mode"), Imaging::rmFit);
        cl.OutputValues.emplace_back(FindOutputSetting("Resize.Width"), w);
        cl.OutputValues.emplace_back(FindOutputSetting("Resize.Height"), h);
      } else {
        throw EUsage("--resize needs WxH (1 to 65535 each), P% (1 to 1000) or none, not \"" + v + "\"");
      }
    } else if (is("--background")) {
      std::string v = value("--background");
      int32_t color = 0;
      if (Lower(v) == "none") {
        cl.OutputValues.emplace_back(FindOutputSetting("Background.Flatten"), 0);
      } else if (ParseColorText(v, color)) {
        cl.OutputValues.emplace_back(FindOutputSetting("Background.Flatten"), 1);
        cl.OutputValues.emplace_back(FindOutputSetting("Background.Color"), color);
      } else {
        throw EUsage("--background needs a colour (#RRGGBB, white, black, gray, red, green, blue) or none, not \"" + v +
                     "\"");
      }
    } else if (arg == "--dither") {
      // Flags such as this one record a fixed value for one named setting; they take no argument.
      cl.OutputValues.emplace_back(FindOutputSetting("Indexed.Dithering"), Imaging::dmFloydSteinberg);
    } else if (arg == "--no-auto-orient") {
      cl.OutputValues.emplace_back(FindOutputSetting("Metadata.AutoOrient"), 0);
    } else if (arg == "--strip") {
      cl.OutputValues.emplace_back(FindOutputSetting("Metadata.Keep"), 0);
    } else if (arg == "--to-srgb") {
      cl.OutputValues.emplace_back(FindOutputSetting("Metadata.ToSRGB"), 1);
    } else if (is("--set")) {
      std::string v = value("--set");
      size_t eq = v.find('=');
      // The name must be a known output setting. A colour setting is parsed as a colour with no
      // range check, any other kind as an integer within its Min..Max. For example,
      // "Png.CompressLevel=12" is refused when that setting's Max is 9.
      const TOutputSetting* setting = eq == std::string::npos ? nullptr : FindOutputSetting(v.substr(0, eq));
      int32_t val = 0;
      std::string text = eq == std::string::npos ? "" : v.substr(eq + 1);
      if (!setting) throw EUsage("--set needs NAME=VALUE with a setting of --list-formats, not \"" + v + "\"");
      bool ok = setting->Kind == TSettingKind::skColor ? ParseColorText(text, val) : ParseInt32(text, val);
      if (!ok || (setting->Kind != TSettingKind::skColor && (val < setting->Min || val > setting->Max)))
        throw EUsage(std::string("--set ") + setting->Name + " needs a value from " + std::to_string(setting->Min) +
                     " to " + std::to_string(setting->Max) + ", not \"" + text + "\"");
      cl.OutputValues.emplace_back(setting, val);
    } else if (is("--max-pixels")) {
      std::string v = value("--max-pixels");
      int32_t n = 0;
      if (!ParseInt32(v, n) || n < 0) throw EUsage("--max-pixels needs a count of pixels (0 = no limit), not \"" + v + "\"");
      cl.MaxPixels = n;
    } else if (is("--jobs") || arg == "-j" || (arg.size() > 2 && arg.compare(0, 2, "-j") == 0)) {
      std::string v = arg.size() > 2 && arg.compare(0, 2, "-j") == 0 ? arg.substr(2) : value("--jobs");
      int32_t n = 0;
      if (!ParseInt32(v, n) || n < 1 || n > 256)
        throw EUsage("--jobs needs a number of files converted at once (1 to 256), not \"" + v + "\"");
      cl.Jobs = n;
    } else if (arg == "-r" || arg == "--recursive") {
      cl.Recursive = true;
    } else if (arg == "--skip-existing") {
      cl.SkipExisting = true;
    } else if (is("--files-from")) {
      std::string v = value("--files-from");
      if (v.empty()) throw EUsage("--files-from needs a file (- for standard input)");
      cl.FilesFrom = v;
    } else if (arg == "-0" || arg == "--null") {
      cl.NullSeparated = true;
    } else if (is("--log")) {
      std::string v = value("--log");
      if (v.empty()) throw EUsage("--log needs a file");
      cl.LogFile = v;
    } else if (arg == "--json") {
      cl.Json = true;
    } else if (arg == "--list-formats") {
      cl.ListFormats = true;
    } else if (arg == "--save") {
      cl.Save = true;
    } else if (arg == "--help" || arg == "-h") {
      cl.Help = true;
    } else if (arg == "--version") {
      cl.Version = true;
    } else {
      throw EUsage("unknown option " + arg);
    }
  }
  // Checked only after every argument is read, because the conflicting options may come in any
  // order.
  if (cl.Formats && cl.AllFormats) throw EUsage("--formats and --all-formats exclude each other");
  if (cl.LogFile && cl.NoLog) throw EUsage("--log and --no-log exclude each other");
  if (cl.NullSeparated && !cl.FilesFrom) throw EUsage("-0 needs --files-from");
  return cl;
}

// A JSON string of the bytes Text: valid UTF-8 stays as it is; a byte that
// is not part of a valid sequence (a file name in another encoding) becomes
// \udcXX, the escape that gives the byte back to readers that know it
// (Python's surrogateescape).
std::string JsonString(const std::string& Text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
  const size_t n = Text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a valid sequence starting here, or 0.
    size_t len = 0;
    // Lead bytes C0, C1 and F5 to FF never start a valid sequence, so len stays 0 and the byte is
    // escaped. A sequence cut short by the end of Text is invalid too.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool valid = len > 0 && i + len <= n;
    // Every following byte must be a continuation byte (10xxxxxx). Otherwise only the lead byte is
    // escaped here, and the next byte is examined on its own.
    for (size_t k = 1; valid && k < len; ++k) valid = (p[i + k] & 0xC0) == 0x80;
    if (valid && len == 3) {
      unsigned char d = p[i + 1];
      valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogates
    }
    if (valid && len == 4) {
      unsigned char d = p[i + 1];
      valid = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);  // overlong, beyond U+10FFFF
    }
    if (valid) {
      out.append(Text, i, len);
      i += len;
    } else {
      out += "\\udc";
      out += digits[c >> 4];
      out += digits[c & 15];
      ++i;
    }
  }
  return out + "\"";
}

// The paths of the command line, then those of --files-from, read as the
// run takes them; relative paths are taken from the current folder.
class TCommandLineSource : public IFileSource {
public:
  // Paths is held by reference and must outlive this source; List may be null, which means
  // command-line paths only.
  TCommandLineSource(const std::vector<std::string>& Paths, std::FILE* List, char Separator)
      : FPaths(Paths), FList(List), FSeparator(Separator) {}
  // FBuffer is allocated and grown by getdelim, and is released here.
  ~TCommandLineSource() override { std::free(FBuffer); }
  bool Next(std::string& Path) override {
    for (;;) {
      std::string p;
      // The command-line paths come first, then the entries of the list, one per call.
      if (FNext < FPaths.size()) {
        p = FPaths[FNext++];
      } else if (FList) {
        // getdelim returns the entry's length including the separator, or -1 at the end or on
        // error. ferror tells an error apart from the end; errno is kept, with EIO when errno is
        // 0. FList is then cleared so later calls return false without reading.
        ssize_t n = ::getdelim(&FBuffer, &FSize, FSeparator, FList);
        if (n < 0) {
          if (std::ferror(FList)) FError = errno != 0 ? errno : EIO;
          FList = nullptr;
          return false;
        }
        p.assign(FBuffer, size_t(n));
        // The last entry may lack a separator, so one is removed only if present. Empty entries,
        // from blank lines or doubled NULs, are skipped by looping.
        if (!p.empty() && p.back() == FSeparator) p.pop_back();
        if (p.empty()) continue;
      } else {
        return false;
      }
      // Paths starting with "/" are passed on unchanged; a relative path becomes absolute against
      // the current folder and is normalised lexically, so "a/../b.png" gives "<cwd>/b.png".
      Path = p[0] == '/' ? p : (fs::absolute(p).lexically_normal().string());
      return true;
    }
  }
  // Why the list could not be read to its end (0: it was).
  int Error() const { return FError; }

private:
  const std::vector<std::string>& FPaths;
  size_t FNext = 0;
  std::FILE* FList;
  char FSeparator;
  char* FBuffer = nullptr;
  size_t FSize = 0;
  int FError = 0;
};

// One line on stderr with the program prefix; control characters are escaped so that a file name
// cannot drive the terminal.
void ReportProblem(const std::string& Message) {
  std::cerr << "vorelle-convert: " << EscapeControlCharacters(Message) << "\n";
}

// The stored options with the ones given on the command line. The run-only
// rule that nothing is opened unless asked is not applied here.
std::unique_ptr<TOptions> StoredOptionsWith(const TCommandLine& Cl) {
  // Read afresh on each call, so every run and the check in Run see the settings file as it is
  // now.
  auto options = std::make_unique<TOptions>(TOptions::FromUserSettings(ReportOncePerProcess(ReportProblem)));
  // Made absolute against the current folder at this moment, so a relative --output-dir does not
  // depend on later changes of folder.
  if (Cl.OutputDir) options->SetOutputDir(fs::absolute(*Cl.OutputDir).lexically_normal().string());
  if (Cl.AllFormats)
    for (TFormatEntry& e : options->ImgFormats()) e.Flag = 1;
  // --formats first clears every flag, then sets each entry whose lower-cased extension matches.
  // An unknown name throws EUsage; Run calls this before the job does, so such an error surfaces
  // there as a usage error.
  if (Cl.Formats) {
    for (TFormatEntry& e : options->ImgFormats()) e.Flag = 0;
    for (const std::string& ext : *Cl.Formats) {
      bool found = false;
      for (TFormatEntry& e : options->ImgFormats())
        if (Lower(e.Ext) == ext) {
          e.Flag = 1;
          found = true;
        }
      if (!found) throw EUsage("unknown output format \"" + ext + "\" (see --list-formats)");
    }
  }
  // --log and --no-log cannot both be given, so the order of these two lines does not matter.
  if (Cl.NoLog) options->SetCreateLog(false);
  if (Cl.LogFile) options->SetCreateLog(true);
  if (Cl.Recursive) options->SetConvertFolders(true);
  if (Cl.SkipExisting) options->SetSkipExisting(true);
  if (Cl.LaunchLog) options->SetLaunchLog(true);
  if (Cl.Open) options->SetOpenOutDir(true);
  // Applied in command-line order, so a later value for the same setting wins. For example,
  // "--quality 80 --set Jpeg.Quality=90" leaves JPEG at 90.
  for (auto [setting, value] : Cl.OutputValues) options->SetOutputValue(*setting, value);
  return options;
}

// Progress on the terminal: one live line; elsewhere plain lines.
class TCommandLineHost : public IConversionHost {
public:
  // The live line is used only on a terminal and never with --json, whose records own stdout.
  TCommandLineHost(const TCommandLine& Cl, bool Live) : FCl(Cl), FLive(Live && !Cl.Json) {}
  void SetJob(TConversionJob* Job) { FJob = Job; }

  // Called by the job at the start of each run. The stored choices to open the folder or log are
  // overridden by the flags given.
  std::unique_ptr<TOptions> CreateRunOptions() override {
    std::unique_ptr<TOptions> options = StoredOptionsWith(FCl);
    // The command opens nothing unless it was asked to, and has no window to
    // close.
    options->SetOpenOutDir(FCl.Open);
    options->SetLaunchLog(FCl.LaunchLog);
    options->SetCloseAtEnd(false);
    return options;
  }
  void SetCursor(TCursorShape) override {}
  void AcceptDrops(bool) override {}
  void BringToFront() override {}
  // On leaving the running state, the live line is erased with a carriage return and "ESC [K",
  // erase to end of line, so later output starts on a clean line.
  void ShowRunning(bool Running) override {
    if (!Running && FLive && FLineShown) {
      std::fputs("\r\033[K", stdout);
      std::fflush(stdout);
      FLineShown = false;
    }
  }
  // Only the counts are stored; nothing is drawn until StepProgress or ShowCurrentFile.
  void SetProgressMax(TProgressBar Bar, int32_t Max) override { Slot(Bar).Max = Max; }
  void SetProgressStep(TProgressBar Bar, int32_t Step) override { Slot(Bar).Step = Step; }
  void StepProgress(TProgressBar Bar) override {
    TBar& b = Slot(Bar);
    // With Max 3 and Step 1, the positions run 1, 2, 3, then 1 again.
    b.Position += b.Step;
    if (b.Position > b.Max) b.Position = b.Step;  // starts over like a progress bar
    Draw();
  }
  void SetProgressPosition(TProgressBar Bar, int32_t Position) override {
    Slot(Bar).Position = Position;
  }
  void ProcessMessages() override {
    // The cancel is also done outside the signal handler, where stdio may be used. The
    // CancelConversion test means the message appears only while the job is not yet cancelled.
    // Under --json the message goes to stderr.
    if (InterruptRequested && FJob && !FJob->CancelConversion()) {
      FJob->RequestCancel();
      if (FLive) std::fputs("\r\033[K", stdout);
      std::fputs("Cancelling...\n", FCl.Json ? stderr : stdout);
      std::fflush(stdout);
      FLineShown = false;
    }
  }
  void ShowCurrentFile(const std::string& Path) override {
    FFile = Path;
    // Without a live line, each file gets a plain line such as "[3/10] /path/cat.jpg", using the
    // files bar's current position.
    if (!FLive && !FCl.Json) {
      std::printf("[%d/%d] %s\n", FImages.Position, FImages.Max, EscapeControlCharacters(Path).c_str());
      std::fflush(stdout);
    }
    Draw();
  }
  void ShellOpen(const std::string& Path) override {
    if (!ShellOpenPath(Path)) ReportProblem("cannot open \"" + Path + "\" (xdg-open)");
  }
  void Inform(const std::string& Text) override {
    // Clears the live line before writing, so the message is not glued onto it.
    ShowRunning(false);
    std::printf("%s\n", Text.c_str());
  }
  void CloseWindow() override {}
  void Report(const TRunReport& R) override {
    // Only with --json: one object per line, with "output" present only for outputs. Each line is
    // flushed at once so that a reader at the other end of a pipe gets it as it happens.
    if (!FCl.Json) return;
    std::string line = "{\"type\":";
    line += R.Kind == TRunReport::rkFile ? "\"file\"" : "\"output\"";
    line += ",\"path\":" + JsonString(R.Path);
    if (R.Kind == TRunReport::rkOutput) line += ",\"output\":" + JsonString(R.Output);
    line += ",\"format\":" + JsonString(R.Format) + ",\"status\":" + JsonString(R.Status) +
            ",\"message\":" + JsonString(R.Message) + ",\"bytes\":" + std::to_string(R.Bytes) +
            ",\"milliseconds\":" + std::to_string(R.Milliseconds) + "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

private:
  struct TBar {
    // Defaults until the job sets its own maximum and step.
    int32_t Max = 100, Step = 1, Position = 0;
  };
  TBar& Slot(TProgressBar Bar) { return Bar == TProgressBar::pbImages ? FImages : FFormats; }

  static std::string BarText(const TBar& B, int Width) {
    // Uses 64 bits so Position times Width cannot overflow. For example, Position 3, Max 12 and
    // Width 10 give 2 '#' and 8 '.'. A Max of 0 shows an empty bar.
    int filled = B.Max > 0 ? int(int64_t(std::min(B.Position, B.Max)) * Width / B.Max) : 0;
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(Width - filled), '.') + "]";
  }

  void Draw() {
    if (!FLive) return;
    winsize ws{};
    // Uses the terminal's width, or 80 when the width cannot be had.
    int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    char counts[96];
    std::snprintf(counts, sizeof counts, " %d/%d  formats ", FImages.Position, FImages.Max);
    char counts2[48];
    std::snprintf(counts2, sizeof counts2, " %d/%d  ", FFormats.Position, FFormats.Max);
    // Shows only the current file's name, not its folder, to keep the line short.
    std::string line = "files " + BarText(FImages, 10) + counts + BarText(FFormats, 10) + counts2 +
                       EscapeControlCharacters(fs::path(FFile).filename().string());
    // Cut to one column less than the width, so the line never wraps; a wrapped line could not be
    // redrawn in place with "\r".
    if (int(line.size()) >= columns) line.resize(size_t(std::max(columns - 1, 0)));
    std::fputs(("\r\033[K" + line).c_str(), stdout);
    std::fflush(stdout);
    FLineShown = true;
  }

  const TCommandLine& FCl;
  bool FLive;
  bool FLineShown = false;
  TConversionJob* FJob = nullptr;
  TBar FImages, FFormats;
  std::string FFile;
};

// Stores what the command line gives, and nothing else: the values read
// from the settings file stay as they are there (a stored output folder that
// is missing right now is not replaced by the Desktop). Raises
// ERegistryException when nothing can be saved.
void SaveGivenOptions(const TCommandLine& Cl, const TOptions& Options) {
  // Writes only the keys whose options were given. Every other key keeps the value the settings
  // file has.
  TSettingsFile settings;
  // The second argument allows the key to be created. On failure, the problems the settings file
  // collected become the reason, with a generic one when it gave none.
  if (!settings.OpenKey(OptionsKey, true)) {
    std::string reason;
    for (const std::string& p : settings.TakeProblems()) reason += (reason.empty() ? "" : " ") + p;
    if (reason.empty()) reason = "The settings file \"" + settings.FileName() + "\" cannot be written.";
    throw ERegistryException(reason);
  }
  // The boolean options store only the value they turn on. --log is not stored.
  if (Cl.OutputDir) settings.WriteString("OutputDir", Options.OutputDir());
  if (Cl.NoLog) settings.WriteBool("CreateLog", false);
  if (Cl.LaunchLog) settings.WriteBool("LaunchLog", true);
  if (Cl.Open) settings.WriteBool("OpenOutDir", true);
  if (Cl.Recursive) settings.WriteBool("ConvertFolders", true);
  if (Cl.SkipExisting) settings.WriteBool("SkipExisting", true);
  // Any format option stores the flag of every entry, since --formats also cleared the entries it
  // did not name.
  if (Cl.Formats || Cl.AllFormats)
    for (const TFormatEntry& entry : Options.ImgFormats()) settings.WriteInteger("Format." + entry.Ext, entry.Flag);
  // Writes the value held by Options, not the pair's own value, so a setting given twice stores
  // its final value.
  for (auto [setting, value] : Cl.OutputValues) settings.WriteInteger(setting->Name, Options.OutputValue(*setting));
  settings.CloseKey();
}

void ListFormats(const TOptions& Options) {
  std::vector<std::string> names;
  // The names are matched to the format list by index; an entry with no name at its index gets an
  // empty one.
  TImagingUtils::GetOutputFormatsNames(names);
  const TFormatList& formats = Options.ImgFormats();
  auto show = [&](const TOutputSetting& s) {
    // The range text is "min..max", "0/1" or "#RRGGBB" by kind, followed by any named choices such
    // as "0 None, 1 Fit".
    std::string range = s.Kind == TSettingKind::skNumber   ? std::to_string(s.Min) + ".." + std::to_string(s.Max)
                        : s.Kind == TSettingKind::skBoolean ? "0/1"
                        : s.Kind == TSettingKind::skColor   ? "#RRGGBB"
                                                            : "";
    for (const TSettingChoice& c : s.Choices)
      range += (range.empty() ? "" : ", ") + std::to_string(c.Value) + " " + c.Caption;
    std::printf("       %-20s %-8s (%s; option %d)\n", s.Name, s.ValueText(Options.OutputValue(s)).c_str(),
                range.c_str(), s.OptionId);
  };
  for (size_t i = 0; i < formats.size(); ++i) {
    std::printf("[%c] %-4s %s\n", formats[i].Selected() ? 'x' : ' ', formats[i].Ext.c_str(),
                i < names.size() ? names[i].c_str() : "");
    // The settings of a format are those whose group equals its extension; the shared groups are
    // listed after all formats.
    for (const TOutputSetting& s : OutputSettings())
      if (formats[i].Ext == s.Group) show(s);
  }
  for (const char* group : {"indexed", "resize", "background", "metadata"}) {
    std::printf("%s:\n", group);
    for (const TOutputSetting& s : OutputSettings())
      if (std::string(group) == s.Group) show(s);
  }
}

// Steps run in order: parse, help, version, imaging options, run options, --list-formats, --save,
// then the conversion. --help and --version return before anything else is done.
int Run(int argc, char** argv) {
  TCommandLine cl;
  try {
    cl = ParseCommandLine(argc, argv);
  } catch (const EUsage& e) {
    std::cerr << "vorelle-convert: " << e.what() << "\nTry 'vorelle-convert --help'.\n";
    return ExitUsage;
  }
  if (cl.Help) {
    std::fputs(UsageText, stdout);
    return ExitComplete;
  }
  if (cl.Version) {
    std::printf("vorelle-convert %s\n", VORELLE_VERSION);
    return ExitComplete;
  }

  // The same start-up as the main window, so that the files are the
  // program's files; options given here come after it.
  ApplyStartupImagingOptions();
  // Set after the start-up options so that they override them. Values of --option come last, so
  // they take effect even for the same id.
  if (cl.MaxPixels) Imaging::SetImagingOption(Imaging::OptMaxPixels, *cl.MaxPixels);
  for (auto [id, value] : cl.ImagingOptions)
    if (!Imaging::SetImagingOption(id, value)) {
      std::cerr << "vorelle-convert: unknown imaging option " << id << "\n";
      return ExitUsage;
    }

  std::unique_ptr<TOptions> options;
  try {
    options = StoredOptionsWith(cl);
  } catch (const EUsage& e) {
    std::cerr << "vorelle-convert: " << e.what() << "\n";
    return ExitUsage;
  }
  // --list-formats shows the options the run would use, including the changes from this command
  // line.
  if (cl.ListFormats) ListFormats(*options);
  if (cl.Save) {
    bool any = false;
    // Saving is refused when no format would be selected, the rule the Options dialog keeps.
    for (const TFormatEntry& e : options->ImgFormats()) any = any || e.Selected();
    if (!any) {
      std::cerr << "vorelle-convert: " << TLiteralTranslator().GetText("You need to select at least one output format!")
                << " Nothing was saved.\n";
      return ExitUsage;
    }
    // A given output folder must exist before it is stored; one read from the settings file is not
    // checked here.
    if (cl.OutputDir && !fs::is_directory(options->OutputDir())) {
      std::cerr << "vorelle-convert: the output folder \"" << options->OutputDir()
                << "\" does not exist. Nothing was saved.\n";
      return ExitUsage;
    }
    try {
      SaveGivenOptions(cl, *options);
    } catch (const ERegistryException& e) {
      std::cerr << "vorelle-convert: " << EscapeControlCharacters(e.what()) << " Nothing was saved.\n";
      return ExitFailures;
    }
    std::printf("Options saved to %s\n", EscapeControlCharacters(UserSettingsPath()).c_str());
  }
  // With only --list-formats or --save and no inputs, the command is complete; otherwise inputs
  // are required.
  if (cl.Paths.empty() && !cl.FilesFrom) {
    if (cl.ListFormats || cl.Save) return ExitComplete;
    std::cerr << "vorelle-convert: no input files\nTry 'vorelle-convert --help'.\n";
    return ExitUsage;
  }

  // As if dropped: full paths; folders are walked with -r, else skipped.
  std::FILE* list = nullptr;
  if (cl.FilesFrom) {
    // "-" reads the list from stdin, which TCloseList leaves open. Any other file is closed on
    // every return path after this point.
    list = *cl.FilesFrom == "-" ? stdin : std::fopen(cl.FilesFrom->c_str(), "rbe");
    if (!list) {
      ReportProblem("cannot read the list \"" + *cl.FilesFrom + "\": " + std::strerror(errno));
      return ExitFailures;
    }
  }
  struct TCloseList {
    std::FILE* File;
    ~TCloseList() {
      if (File && File != stdin) std::fclose(File);
    }
  } closeList{list};
  // NUL separation for -0, matching "find -print0"; otherwise one path per line.
  TCommandLineSource source(cl.Paths, list, cl.NullSeparated ? '\0' : '\n');

  TCommandLineHost host(cl, isatty(STDOUT_FILENO) != 0);
  TLiteralTranslator translator;
  TConversionJob job(host, translator);
  job.SetWorkerCount(cl.Jobs);
  // A list or the walk of folders is taken as the run goes: memory stays
  // flat however many files there are (the files bar then counts the files
  // found so far). Paths of the command line are counted first.
  job.SetStreaming(cl.FilesFrom.has_value() || options->ConvertFolders());
  // Made absolute now, against the current folder, like the output folder.
  if (cl.LogFile) job.SetLogFile(fs::absolute(*cl.LogFile).lexically_normal().string());
  const auto started = std::chrono::steady_clock::now();
  host.SetJob(&job);
  // The job is published before the handler is installed, so a Ctrl-C arriving in the handler
  // already finds the job.
  InterruptedJob.store(&job);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  // A failure to write the log still leaves complete figures, so the run goes on to report them.
  // Any other exception is rethrown to main, which prints it and returns ExitFailures.
  try {
    job.ConvertFiles(source);
  } catch (...) {
    InterruptedJob.store(nullptr);
    // A log that cannot be written ends the run after every file: the
    // summary and the failures still count, and are shown below.
    if (job.Summary().LogError.empty()) throw;
  }
  // Ctrl-C after the run ends the program with the default action.
  signal(SIGINT, SIG_DFL);
  InterruptedJob.store(nullptr);

  const TConversionSummary& s = job.Summary();
  if (source.Error() != 0)
    ReportProblem("cannot read the list \"" + *cl.FilesFrom + "\": " + std::strerror(source.Error()));
  // Failures to read the log or the list come first, then a cancel, then completeness. For
  // example, a cancelled run whose log could not be written exits with 1, not 130.
  int status = !s.LogError.empty() || source.Error() != 0 ? ExitFailures
               : s.Cancelled                               ? ExitCancelled
               : s.Complete()                              ? ExitComplete
                                                           : ExitFailures;
  if (cl.Json) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // "failed" is derived as attempted minus written minus skipped; "log" is null when no log file
    // was written.
    std::string line = "{\"type\":\"summary\",\"files\":" + std::to_string(s.ConvertedImages) +
                       ",\"unsupported\":" + std::to_string(s.UnsupportedFiles) +
                       ",\"unreadable\":" + std::to_string(s.UnreadFolders) +
                       ",\"outputs\":" + std::to_string(s.OutputsAttempted) +
                       ",\"written\":" + std::to_string(s.OutputsWritten) +
                       ",\"skipped\":" + std::to_string(s.OutputsSkipped) + ",\"failed\":" +
                       std::to_string(s.OutputsAttempted - s.OutputsWritten - s.OutputsSkipped) +
                       ",\"cancelled\":" + (s.Cancelled ? "true" : "false") +
                       ",\"log\":" + (s.LogWritten ? JsonString(s.LogFileName) : std::string("null")) +
                       ",\"milliseconds\":" + std::to_string(ms) + ",\"status\":" + std::to_string(status) + "}\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // The reasons for failures go to stderr only when no log holds them.
    if (!s.LogWritten)
      for (const TRunFailure& failure : s.Failures) ReportProblem("\"" + failure.Path + "\": " + failure.Reason);
    if (!s.LogError.empty()) ReportProblem(s.LogError);
    return status;
  }
  // The plain summary, with the same failure count as the JSON one; the skipped and unread-folder
  // lines appear only when their counts are non-zero.
  std::printf("Output: %s\n", EscapeControlCharacters(s.OutputRoot).c_str());
  std::printf("Log: %s\n", s.LogWritten ? EscapeControlCharacters(s.LogFileName).c_str() : "(not written)");
  std::printf("Files converted: %d, outputs written: %d of %d, failures: %d, not supported: %d\n",
              s.ConvertedImages, s.OutputsWritten, s.OutputsAttempted,
              s.OutputsAttempted - s.OutputsWritten - s.OutputsSkipped, s.UnsupportedFiles);
  if (s.OutputsSkipped > 0) std::printf("Outputs skipped (they exist already): %d\n", s.OutputsSkipped);
  if (s.UnreadFolders > 0) std::printf("Folders that could not be read: %d\n", s.UnreadFolders);
  std::fflush(stdout);
  // Without a log file the reasons would be lost: each failure is shown.
  if (!s.LogWritten)
    for (const TRunFailure& failure : s.Failures)
      ReportProblem("\"" + failure.Path + "\": " + failure.Reason);
  if (!s.LogError.empty()) ReportProblem(s.LogError);
  return status;
}

}  // namespace

// Exceptions derived from std::exception that leave Run end with ExitFailures and one escaped line
// on stderr.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vorelle-convert: " << EscapeControlCharacters(e.what()) << "\n";
    return ExitFailures;
  }
}
