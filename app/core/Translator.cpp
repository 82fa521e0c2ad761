/*
 * Keeps translations from breaking the code that uses them: a message pattern must keep the
 * literal's placeholders in the same order, and a file name must stay one folder entry. When
 * either check fails, the literal is used instead. Utf16Length counts text in UTF-16 units.
 */
#include "Translator.h"

namespace Vorelle {

// For example, "%-5.2f done, 100%%" gives {"%-5.2f"}. A '%' at the end of the pattern, with or
// without digits after it, is taken up to the end.
std::vector<std::string> PatternPlaceholders(const std::string& Pattern) {
  std::vector<std::string> result;
  for (size_t i = 0; i < Pattern.size(); ++i) {
    if (Pattern[i] != '%') continue;
    size_t j = i + 1;
    if (j < Pattern.size() && Pattern[j] == '%') {
      i = j;
      continue;
    }
    // Flags, width and precision up to the conversion letter.
    while (j < Pattern.size() && (Pattern[j] == '.' || Pattern[j] == '-' || (Pattern[j] >= '0' && Pattern[j] <= '9')))
      ++j;
    if (j < Pattern.size()) {
      result.push_back(Pattern.substr(i, j - i + 1));
      i = j;
    } else {
      result.push_back(Pattern.substr(i));
      break;
    }
  }
  return result;
}

std::string TranslatePattern(const ITextTranslator& Translator, const std::string& Literal) {
  std::string text = Translator.GetText(Literal);
  if (text == Literal) return text;
  // The lists are compared in order, so "%s of %d" against "%d of %s" falls back to the literal.
  return PatternPlaceholders(text) == PatternPlaceholders(Literal) ? text : Literal;
}

std::string TranslateFileName(const ITextTranslator& Translator, const std::string& Literal) {
  std::string text = Translator.GetText(Literal);
  if (text == Literal) return text;
  if (text.empty() || text == "." || text.find("..") != std::string::npos) return Literal;
  for (char c : text)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return Literal;
  return text;
}

size_t Utf16Length(const std::string& Text) {
  size_t units = 0;
  for (size_t i = 0; i < Text.size();) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    // The lead byte gives the sequence length. A stray continuation byte or a byte of 0xF8 and
    // above gives 0, which is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= Text.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(Text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      ++units;
      ++i;
      continue;
    }
    // Four-byte sequences become a surrogate pair. For example, "é😀" counts 1 + 2 = 3.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace Vorelle
