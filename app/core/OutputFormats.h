// The output formats offered by the application: every registered file
// format handler that can write, in registration order.
#pragma once

#include <string>
#include <vector>

namespace Vorelle {

class TImagingUtils {
public:
  TImagingUtils() = delete;
  // Clears Extensions, then appends the default extension of every output
  // format ("jpg", "tif", ...).
  static void GetOutputFormatsExtensions(std::vector<std::string>& Extensions);
  // Clears Names, then appends "<handler name> (<extension>)" of every output
  // format, entry for entry beside GetOutputFormatsExtensions.
  static void GetOutputFormatsNames(std::vector<std::string>& Names);
  // Whether a format is selected when the settings do not mention it (a new
  // user, or settings saved before the format was offered). The formats
  // offered later than the first eighteen are not: a run with untouched
  // settings keeps writing what it wrote before.
  static bool SelectedByDefault(const std::string& Ext);
};

}  // namespace Vorelle
