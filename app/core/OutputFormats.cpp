/*
 * Lists the formats the imaging core can save, as bare extensions or as "Name (ext)" labels, in
 * the order the registry yields them, and decides which ones start selected.
 */
#include "OutputFormats.h"

#include "Imaging.h"

namespace Vorelle {

namespace {

template <typename TAppend>
void ForEachOutputFormat(TAppend Append) {
  int32_t index = 0;
  std::string name, ext, masks;
  bool canSave = false, multi = false;
  // Formats that can only be read are skipped.
  while (Imaging::NextFileFormatInfo(index, name, ext, masks, canSave, multi))
    if (canSave) Append(name, ext);
}

}  // namespace

void TImagingUtils::GetOutputFormatsExtensions(std::vector<std::string>& Extensions) {
  Extensions.clear();
  ForEachOutputFormat([&](const std::string&, const std::string& Ext) { Extensions.push_back(Ext); });
}

bool TImagingUtils::SelectedByDefault(const std::string& Ext) {
  // The output formats added after the first eighteen, in registry order.
  static const char* const LaterFormats[] = {"webp", "avif", "jxl", "qoi", "ico"};
  // The comparison is case-sensitive; every other extension starts selected.
  for (const char* later : LaterFormats)
    if (Ext == later) return false;
  return true;
}

void TImagingUtils::GetOutputFormatsNames(std::vector<std::string>& Names) {
  Names.clear();
  ForEachOutputFormat([&](const std::string& Name, const std::string& Ext) {
    // For example, a name "JPEG" with extension "jpg" gives "JPEG (jpg)".
    Names.push_back(Imaging::FormatText("%s (%s)", {Name, Ext}));
  });
}

}  // namespace Vorelle
