// The user's options: the output folder, the output formats and the
// end-of-run behaviour, read from and saved to the settings key
// "Software\Ostrevo\Vorelle\Options\".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OutputSettings.h"
#include "Settings.h"

namespace Vorelle {

extern const char* const OptionsKey;

// One output format of the options: its extension (no dot) and its
// selection flag; the format is selected when the flag is exactly 1.
struct TFormatEntry {
  std::string Ext;
  int32_t Flag = 1;
  bool Selected() const { return Flag == 1; }
};
using TFormatList = std::vector<TFormatEntry>;

// The user's Desktop folder (freedesktop user dirs); the home folder when
// none can be determined.
std::string DesktopFolder();
// The Desktop folder the user dirs file ($XDG_CONFIG_HOME/user-dirs.dirs)
// names in its last XDG_DESKTOP_DIR line ("$HOME" at its start standing for
// the home folder), else the home folder's "Desktop"; empty when that line
// gives an empty value.
std::string XdgDesktopLocation();
// A path with "." and ".." parts resolved and repeated and final slashes
// dropped ("." for nothing).
std::string CleanPath(const std::string& Path);

// Receives a message about a setting that could not be used.
using TOptionsReport = std::function<void(const std::string&)>;
// A report that passes every distinct message on once per process.
TOptionsReport ReportOncePerProcess(TOptionsReport Report);

class TOptions {
public:
  // Reads the options key of Registry (creating the key), falling back to
  // the defaults value by value. A value of the wrong type is reported and
  // its default kept; the stored value is left as it is.
  explicit TOptions(TRegistry& Registry, std::string Desktop = DesktopFolder(), TOptionsReport Report = {});
  // Reads the user's settings file.
  static TOptions FromUserSettings(TOptionsReport Report = {});

  // Writes every option to the key (raises ERegistryException when the
  // store cannot be written; nothing is written when the key cannot be had).
  void Save(TRegistry& Registry) const;
  void SaveToUserSettings() const;

  const std::string& Language() const { return FLanguage; }
  void SetLanguage(const std::string& V) { FLanguage = V; }
  const std::string& AppStyle() const { return FAppStyle; }
  void SetAppStyle(const std::string& V) { FAppStyle = V; }
  const std::string& OutputDir() const { return FOutputDir; }
  void SetOutputDir(const std::string& V) {
    FOutputDir = V;
    FStoredOutputDir.clear();
    FOutputDirNotice.clear();
  }
  // When the stored output folder does not exist now (an unmounted drive),
  // OutputDir is the Desktop for this run, this tells where the files go
  // instead and why, and Save keeps the stored folder.
  const std::string& OutputDirNotice() const { return FOutputDirNotice; }
  // The stored output folder that is missing now (OutputDir stands in for
  // it), or empty.
  const std::string& StoredOutputDir() const { return FStoredOutputDir; }
  bool CreateLog() const { return FCreateLog; }
  void SetCreateLog(bool V) { FCreateLog = V; }
  bool LaunchLog() const { return FLaunchLog; }
  void SetLaunchLog(bool V) { FLaunchLog = V; }
  bool ShowHints() const { return FShowHints; }
  void SetShowHints(bool V) { FShowHints = V; }
  bool CloseAtEnd() const { return FCloseAtEnd; }
  void SetCloseAtEnd(bool V) { FCloseAtEnd = V; }
  bool OpenOutDir() const { return FOpenOutDir; }
  void SetOpenOutDir(bool V) { FOpenOutDir = V; }
  // A dropped folder: its image files are converted, the tree kept
  // (off: folders are passed over).
  bool ConvertFolders() const { return FConvertFolders; }
  void SetConvertFolders(bool V) { FConvertFolders = V; }
  // An output whose file exists and is not empty is left as it is.
  bool SkipExisting() const { return FSkipExisting; }
  void SetSkipExisting(bool V) { FSkipExisting = V; }
  TFormatList& ImgFormats() { return FImgFormats; }
  const TFormatList& ImgFormats() const { return FImgFormats; }
  // The output settings (OutputSettings() lists them): each stored under
  // its own name after the values above, its default when not stored.
  int32_t OutputValue(const TOutputSetting& Setting) const { return FOutputValues[OutputSettingIndex(Setting)]; }
  // Stores Value clamped into the setting's range.
  void SetOutputValue(const TOutputSetting& Setting, int32_t Value) {
    FOutputValues[OutputSettingIndex(Setting)] = Setting.Clamp(Value);
  }
  // Sets the imaging options of every output setting (before a run).
  void ApplyOutputSettings() const;

private:
  std::string FLanguage = "en-US";
  std::string FAppStyle = "Windows";
  std::string FOutputDir;
  std::string FStoredOutputDir;  // the stored folder OutputDir stands in for
  std::string FOutputDirNotice;
  bool FCreateLog = true;
  bool FLaunchLog = false;
  bool FShowHints = true;
  bool FCloseAtEnd = false;
  bool FOpenOutDir = true;
  bool FConvertFolders = false;
  bool FSkipExisting = false;
  TFormatList FImgFormats;
  std::vector<int32_t> FOutputValues;  // one per entry of OutputSettings()
};

}  // namespace Vorelle
