/*
 * Works out the user's Desktop and home folders and loads, checks, saves and applies the user's
 * options. The TOptions constructor fills every field with its default (formats from the imaging
 * registry, output values from OutputSettings()) and then overrides each one that the options key
 * holds. A missing output folder falls back to the Desktop for this run, while Save still writes
 * the stored folder. ReadValue lets one value of the wrong type be reported without stopping the
 * remaining reads.
 */
#include "OptionsStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "Imaging.h"
#include "OutputFormats.h"

namespace Vorelle {

const char* const OptionsKey = "Software\\Ostrevo\\Vorelle\\Options\\";

namespace {

// Empty counts as blank; bytes 0x80 and above count as printable because of the unsigned cast.
bool IsBlank(const std::string& S) {
  for (char c : S)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

bool IsFolder(const std::string& Path) {
  struct stat st;
  // stat follows symlinks, so a link to a directory also counts as a folder.
  return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  // Falls back to the password entry when HOME is unset or empty, and to "/" when that fails too.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Reads one value when it exists; a value of the wrong type is reported and
// the field keeps what it had.
template <typename TRead>
void ReadValue(TRegistry& Registry, const std::string& Name, const TOptionsReport& Report, TRead Read) {
  // An absent value is not reported; the field simply keeps its default.
  if (!Registry.ValueExists(Name)) return;
  try {
    Read();
  } catch (const ERegistryException& e) {
    // Only ERegistryException is caught; any other exception leaves the constructor.
    if (Report) Report(e.what());
  }
}

}  // namespace

std::string CleanPath(const std::string& Path) {
  if (Path.empty()) return Path;
  const bool absolute = Path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The test uses "<=" so the text after the last slash is processed; for "a/" the final pass sees
  // an empty part and drops it.
  while (start <= Path.size()) {
    size_t slash = Path.find('/', start);
    if (slash == std::string::npos) slash = Path.size();
    const std::string part = Path.substr(start, slash - start);
    // A ".." removes the previous name but piles up on earlier ".." parts: "../../x" stays as it
    // is, and "/a/./b/../c/" becomes "/a/c".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string clean = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) clean += (i ? "/" : "") + parts[i];
  return clean.empty() ? "." : clean;
}

std::string XdgDesktopLocation() {
  const char* homeVariable = std::getenv("HOME");
  // HOME is cleaned, so "$HOME/Desk" with HOME "/home/u/" expands to "/home/u/Desk";
  // XDG_CONFIG_HOME is used unchanged.
  const std::string home = homeVariable && *homeVariable ? CleanPath(homeVariable) : "/";
  const char* configVariable = std::getenv("XDG_CONFIG_HOME");
  const std::string config = configVariable && *configVariable ? configVariable : home + "/.config";
  std::ifstream file(config + "/user-dirs.dirs", std::ios::binary);
  std::string line, found;
  bool named = false;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // XDG_<KEY>_DIR=<value>, the key running up to the last "_DIR=".
    const size_t mark = line.rfind("_DIR=");
    // The key must be exactly DESKTOP: "XDG_DESKTOP_DIR=" gives mark 11, and the compared span is
    // characters 4 to 10.
    if (line.compare(0, 4, "XDG_") != 0 || mark == std::string::npos || mark < 4 ||
        line.compare(4, mark - 4, "DESKTOP") != 0)
      continue;
    std::string value = line.substr(mark + 5);
    if (value.size() > 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    // No break follows, so the last matching line wins.
    found = value;
    named = true;
  }
  if (!named) return home + "/Desktop";
  // A lone "/" keeps its slash.
  if (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

std::string DesktopFolder() {
  std::string desktop = XdgDesktopLocation();
  return desktop.empty() ? HomeFolder() : desktop;
}

// Each wrapper shares a single static set, so a message passed through one wrapper is suppressed
// in every other. The message is recorded even when Report is empty.
TOptionsReport ReportOncePerProcess(TOptionsReport Report) {
  static std::set<std::string> shown;
  return [Report = std::move(Report)](const std::string& Message) {
    if (shown.insert(Message).second && Report) Report(Message);
  };
}

TOptions::TOptions(TRegistry& Registry, std::string Desktop, TOptionsReport Report) {
  // Desktop is resolved first because it is both the default output folder and the fallback for a
  // missing one.
  if (Desktop.empty()) Desktop = HomeFolder();
  FOutputDir = Desktop;
  std::vector<std::string> extensions;
  TImagingUtils::GetOutputFormatsExtensions(extensions);
  for (const std::string& ext : extensions)
    FImgFormats.push_back(TFormatEntry{ext, TImagingUtils::SelectedByDefault(ext) ? 1 : 0});
  for (const TOutputSetting& setting : OutputSettings()) FOutputValues.push_back(setting.Default);

  // The key is created when absent; problems the store collected while opening are reported even
  // if the open fails.
  bool opened = Registry.OpenKey(OptionsKey, true);
  if (Report)
    for (const std::string& problem : Registry.TakeProblems()) Report(problem);
  if (!opened) return;
  ReadValue(Registry, "Language", Report, [&] { FLanguage = Registry.ReadString("Language"); });
  ReadValue(Registry, "ShowHints", Report, [&] { FShowHints = Registry.ReadBool("ShowHints"); });
  ReadValue(Registry, "CloseAtEnd", Report, [&] { FCloseAtEnd = Registry.ReadBool("CloseAtEnd"); });
  ReadValue(Registry, "AppStyle", Report, [&] { FAppStyle = Registry.ReadString("AppStyle"); });
  ReadValue(Registry, "OutputDir", Report, [&] { FOutputDir = Registry.ReadString("OutputDir"); });
  // This runs whether or not OutputDir was stored; if the Desktop itself is missing, the last
  // condition keeps it without a notice.
  if (IsBlank(FOutputDir)) {
    FOutputDir = Desktop;
  } else if (!IsFolder(FOutputDir) && FOutputDir != Desktop) {
    // (A missing Desktop stays the output folder: nothing better is known.)
    FStoredOutputDir = FOutputDir;
    FOutputDir = Desktop;
    FOutputDirNotice = "The output folder \"" + FStoredOutputDir + "\" does not exist now; the files are written to \"" +
                       Desktop + "\" instead.";
    if (Report) Report(FOutputDirNotice);
  }
  ReadValue(Registry, "CreateLog", Report, [&] { FCreateLog = Registry.ReadBool("CreateLog"); });
  ReadValue(Registry, "LaunchLog", Report, [&] { FLaunchLog = Registry.ReadBool("LaunchLog"); });
  ReadValue(Registry, "OpenOutDir", Report, [&] { FOpenOutDir = Registry.ReadBool("OpenOutDir"); });
  for (TFormatEntry& entry : FImgFormats) {
    std::string name = "Format." + entry.Ext;
    // The flag is stored without clamping; any value other than 1 leaves the format unselected.
    ReadValue(Registry, name, Report, [&] { entry.Flag = Registry.ReadInteger(name); });
  }
  for (const TOutputSetting& setting : OutputSettings())
    ReadValue(Registry, setting.Name, Report, [&] { SetOutputValue(setting, Registry.ReadInteger(setting.Name)); });
  ReadValue(Registry, "ConvertFolders", Report, [&] { FConvertFolders = Registry.ReadBool("ConvertFolders"); });
  ReadValue(Registry, "SkipExisting", Report, [&] { FSkipExisting = Registry.ReadBool("SkipExisting"); });
  Registry.CloseKey();
}

TOptions TOptions::FromUserSettings(TOptionsReport Report) {
  TSettingsFile settings;
  return TOptions(settings, DesktopFolder(), std::move(Report));
}

void TOptions::Save(TRegistry& Registry) const {
  if (!Registry.OpenKey(OptionsKey, true)) return;
  Registry.WriteString("Language", FLanguage);
  Registry.WriteString("AppStyle", FAppStyle);
  Registry.WriteBool("ShowHints", FShowHints);
  Registry.WriteBool("CreateLog", FCreateLog);
  Registry.WriteBool("LaunchLog", FLaunchLog);
  Registry.WriteBool("CloseAtEnd", FCloseAtEnd);
  Registry.WriteBool("OpenOutDir", FOpenOutDir);
  // The folder that was read is written back, so a fallback made for one run is not saved over it.
  Registry.WriteString("OutputDir", FStoredOutputDir.empty() ? FOutputDir : FStoredOutputDir);
  for (const TFormatEntry& entry : FImgFormats) Registry.WriteInteger("Format." + entry.Ext, entry.Flag);
  for (const TOutputSetting& setting : OutputSettings()) Registry.WriteInteger(setting.Name, OutputValue(setting));
  Registry.WriteBool("ConvertFolders", FConvertFolders);
  Registry.WriteBool("SkipExisting", FSkipExisting);
  Registry.CloseKey();
}

void TOptions::ApplyOutputSettings() const {
  // The imaging core is initialised before any option is set.
  Imaging::InitImaging();
  for (const TOutputSetting& setting : OutputSettings()) {
    int32_t value = OutputValue(setting);
    // The imaging core's Booleans are -1 for true.
    if (setting.Kind == TSettingKind::skBoolean && value != 0) value = -1;
    Imaging::SetImagingOption(setting.OptionId, value);
  }
}

void TOptions::SaveToUserSettings() const {
  TSettingsFile settings;
  Save(settings);
}

}  // namespace Vorelle
