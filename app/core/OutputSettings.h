// The output settings the user chooses: per-format quality and encoder
// settings, dithering of indexed outputs, resizing and the background for
// transparent pixels. Each is a numbered imaging option with a stored value
// of its own; this table is the one place that lists them, with the value
// name in the settings file, the range, the default and the option it sets,
// for the options store, the command line and the options dialog.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Vorelle {

// A named value of a setting that offers a choice.
struct TSettingChoice {
  int32_t Value;
  const char* Caption;
};

enum class TSettingKind { skNumber, skBoolean, skChoice, skColor };

struct TOutputSetting {
  const char* Name;     // value name in the settings file
  const char* Group;    // output extension it belongs to ("jpg", "png" ...) or "resize", "background", "indexed"
  const char* Caption;  // what the dialog shows beside it
  const char* Hint;     // the dialog's hint for its control
  TSettingKind Kind;
  int32_t OptionId;  // the imaging option it sets
  int32_t Min, Max, Default;
  std::vector<TSettingChoice> Choices;  // the values of a choice; named values of a number
  // Clamps a stored or given value into the range (a colour keeps its 24
  // bits).
  int32_t Clamp(int32_t Value) const;
  // The value as shown: the number, "on"/"off", the choice, or #RRGGBB.
  std::string ValueText(int32_t Value) const;
};

// Every output setting, in the order of the settings file and the dialog.
const std::vector<TOutputSetting>& OutputSettings();
// The setting of a value name (case-insensitive) or an imaging option id;
// nullptr when there is none.
const TOutputSetting* FindOutputSetting(const std::string& Name);
const TOutputSetting* FindOutputSettingByOption(int32_t OptionId);
// Index of a setting in OutputSettings().
size_t OutputSettingIndex(const TOutputSetting& Setting);

// "#RRGGBB", "RRGGBB", or one of white, black, gray, red, green, blue
// (case-insensitive) as 0x00RRGGBB; false for anything else.
bool ParseColorText(const std::string& Text, int32_t& Color);

}  // namespace Vorelle
