// Reading and writing catalog files, and locating them.
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "PluralForms.h"
#include "TranslationCatalog.h"

namespace I18n {

namespace {

std::string Utf8(const QString& S) { return S.toStdString(); }
QString Latin(const char* S) { return QString::fromLatin1(S); }

// Prefix of the messages that LoadFromStream and LoadFromXML raise when they wrap a lower-level
// error.
const char UnableToLoad[] = "Unable to load the translation catalog: ";

// Case-insensitive, so tag names, State values and resource types match in any letter case.
bool SameName(const QString& A, const char* B) { return A.compare(Latin(B), Qt::CaseInsensitive) == 0; }

// --- Detection of plain XML text ---------------------------------------

char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C; }

// "<?xml" at P, each character Stride bytes apart (the other byte of a
// UTF-16LE unit being zero).
bool IsXmlDeclAt(const unsigned char* P, size_t Available, int Stride) {
  // Lower case only: each input character is lowered before the comparison, so "<?XML" matches as
  // well.
  static const char Decl[] = "<?xml";
  // Five units are needed, which is ten bytes when Stride is 2.
  if (Available < size_t(5 * Stride)) return false;
  for (int i = 0; i < 5; ++i) {
    if (LowerAscii(char(P[i * Stride])) != Decl[i]) return false;
    if (Stride == 2 && P[i * 2 + 1] != 0) return false;
  }
  return true;
}

// Four accepted starts: a UTF-16LE byte order mark, a UTF-8 byte order mark, a plain "<?xml", and
// UTF-16LE without a mark. B[0] and B[1] are read without a size check, so callers pass at least
// two bytes.
bool LooksLikeXml(const unsigned char* B, size_t N) {
  if (N >= 2 && B[0] == 0xFF && B[1] == 0xFE && IsXmlDeclAt(B + 2, N - 2, 2)) return true;
  if (N >= 3 && B[0] == 0xEF && B[1] == 0xBB && B[2] == 0xBF && IsXmlDeclAt(B + 3, N - 3, 1)) return true;
  if (B[0] == '<' && IsXmlDeclAt(B, N, 1)) return true;
  if (B[0] == '<' && B[1] == 0 && IsXmlDeclAt(B, N, 2)) return true;
  return false;
}

// Exactly 14 bytes are required, which covers the longest case (a 2-byte mark plus 10 bytes of
// "<?xml"). A stream shorter than that is never taken for XML and goes to Inflate instead.
bool IsXmlText(const QByteArray& Head) {
  if (Head.size() != 14) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(Head.constData());
  if (LooksLikeXml(b, 14)) return true;
  // A big-endian byte order mark or a big-endian "<": the same tests on the
  // units with their bytes swapped.
  if ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0 && b[1] == '<')) {
    unsigned char swapped[14];
    for (int i = 0; i < 14; i += 2) {
      swapped[i] = b[i + 1];
      swapped[i + 1] = b[i];
    }
    return LooksLikeXml(swapped, 14);
  }
  return false;
}

// The parser takes only a lower-case "xml" as the declaration: lower the
// letters of a declaration written in another case (UTF-8 or UTF-16).
void LowerDeclaration(QByteArray& Data) {
  // The '?' of a declaration lies within the first eight bytes. It is at index 4 after a UTF-8 or
  // UTF-16LE mark and at index 5 after a big-endian mark, whose letters then sit at 7, 9 and 11.
  const qsizetype limit = std::min<qsizetype>(Data.size(), 8);
  // Stride 1 is tried across all positions before stride 2. Only the first declaration found is
  // changed, and the function returns at once.
  for (int stride = 1; stride <= 2; ++stride)
    for (qsizetype i = 0; i < limit; ++i) {
      // The bound keeps the last letter, at i + 3 * Stride, inside the data.
      if (Data[i] != '?' || i + 3 * stride >= Data.size()) continue;
      const char* letters = "xml";
      bool match = true;
      for (int k = 0; k < 3; ++k)
        if (LowerAscii(Data[i + (k + 1) * stride]) != letters[k]) match = false;
      if (!match) continue;
      // Bytes are rewritten only after all three letters have matched, so a partial match changes
      // nothing.
      for (int k = 0; k < 3; ++k) Data[i + (k + 1) * stride] = letters[k];
      return;
    }
}

// Counts the attributes of every start tag of a document (ASCII-compatible
// bytes or UTF-16 units) without parsing it, and refuses a tag with more
// than the catalog's limit. Comments, CDATA sections, processing
// instructions, the document type declaration and quoted values are passed
// over, so only real attributes count; text that is not well-formed is
// left for the parser to report.
template <typename TUnit>
void CheckAttributeCounts(const TUnit* P, size_t N) {
  size_t i = 0;
  // True when Text appears at k. It is false when Text would run past N.
  auto at = [&](size_t k, const char* Text) {
    for (size_t j = 0; Text[j]; ++j)
      if (k + j >= N || P[k + j] != TUnit(Text[j])) return false;
    return true;
  };
  // Index just past the next Text from k (N when missing).
  auto past = [&](size_t k, const char* Text) {
    const size_t len = std::strlen(Text);
    for (; k < N; ++k)
      if (P[k] == TUnit(Text[0]) && at(k, Text)) return k + len;
    return N;
  };
  // An unterminated quote yields N, which ends the whole scan.
  auto pastQuote = [&](size_t k) {  // k at the opening quote
    const TUnit q = P[k];
    for (++k; k < N && P[k] != q; ++k) {
    }
    return k < N ? k + 1 : N;
  };
  int line = 1;
  size_t counted = 0;  // units up to which lines are counted
  // Lines are counted lazily and only forward, from where the last call stopped. This works
  // because tags are visited in increasing order; the count is needed only when an error is
  // raised.
  auto lineAt = [&](size_t k) {
    for (; counted < k && counted < N; ++counted)
      if (P[counted] == TUnit('\n')) ++line;
    return line;
  };
  while (i < N) {
    if (P[i] != TUnit('<')) {
      ++i;
      continue;
    }
    // "<!--" and "<![CDATA[" are tested before the general "<!", since both also start with it.
    if (at(i, "<!--")) {
      i = past(i + 4, "-->");
    } else if (at(i, "<![CDATA[")) {
      i = past(i + 9, "]]>");
    } else if (at(i, "<?")) {
      i = past(i + 2, "?>");
    } else if (at(i, "<!")) {
      // The document type declaration, with its internal subset.
      i += 2;
      while (i < N && P[i] != TUnit('>')) {
        if (P[i] == TUnit('"') || P[i] == TUnit('\'')) {
          i = pastQuote(i);
        } else if (P[i] == TUnit('[')) {
          ++i;
          while (i < N && P[i] != TUnit(']')) {
            if (at(i, "<!--")) {
              i = past(i + 4, "-->");
            } else if (at(i, "<?")) {
              i = past(i + 2, "?>");
            } else if (P[i] == TUnit('<')) {
              for (++i; i < N && P[i] != TUnit('>');) i = (P[i] == TUnit('"') || P[i] == TUnit('\'')) ? pastQuote(i) : i + 1;
              if (i < N) ++i;
            } else {
              ++i;
            }
          }
          if (i < N) ++i;
        } else {
          ++i;
        }
      }
      if (i < N) ++i;
    } else {
      // A start or end tag: attributes are the "=" outside quoted values.
      const size_t start = i;
      int attributes = 0;
      for (++i; i < N && P[i] != TUnit('>');) {
        if (P[i] == TUnit('"') || P[i] == TUnit('\'')) {
          i = pastQuote(i);
          continue;
        }
        // The scan stops on the '<' itself, so the outer loop takes it as the start of the next
        // tag.
        if (P[i] == TUnit('<')) break;  // not well-formed: the parser says so
        if (P[i] == TUnit('=') && ++attributes > TTranslationCatalog::MaxAttributes)
          throw EFileError("an element has more than " + std::to_string(TTranslationCatalog::MaxAttributes) +
                           " attributes (line " + std::to_string(lineAt(start)) + ")");
        ++i;
      }
      if (i < N && P[i] == TUnit('>')) ++i;
    }
  }
}

void CheckAttributeCounts(const QByteArray& Data) {
  const auto* b = reinterpret_cast<const unsigned char*>(Data.constData());
  const size_t n = size_t(Data.size());
  // UTF-16 by its byte order mark or its first "<"; anything else has "<",
  // quotes and "=" as single bytes.
  const bool little = n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == '<' && b[1] == 0));
  const bool big = n >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0 && b[1] == '<'));
  if (little || big) {
    // An odd trailing byte is dropped. A byte order mark becomes the unit 0xFEFF, which is not '<'
    // and is passed over like text.
    std::vector<char16_t> units(n / 2);
    for (size_t k = 0; k < units.size(); ++k)
      units[k] = little ? char16_t(b[2 * k] | b[2 * k + 1] << 8) : char16_t(b[2 * k] << 8 | b[2 * k + 1]);
    CheckAttributeCounts(units.data(), units.size());
  } else {
    // Bytes are scanned as they are. In UTF-8, no byte of a multi-byte character equals '<', '>',
    // quotes or '='.
    CheckAttributeCounts(Data.constData(), n);
  }
}

// Refuses a document whose elements nest deeper than the catalog's limit,
// in one pass that stops there. Text that is not well-formed is left for the
// parser to report.
void CheckNesting(const QByteArray& Data) {
  // Runs before setContent, so an over-deep document is refused before any DOM is built.
  QXmlStreamReader reader(Data);
  int depth = 0;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement:
        if (++depth > TTranslationCatalog::MaxElementDepth)
          throw EFileError("the document is nested more than " + std::to_string(TTranslationCatalog::MaxElementDepth) +
                           " elements deep (line " + std::to_string(reader.lineNumber()) + ", column " +
                           std::to_string(reader.columnNumber()) + ")");
        break;
      case QXmlStreamReader::EndElement:
        --depth;
        break;
      // On the first parse error the check stops without raising. setContent then reports the
      // error with its own position.
      case QXmlStreamReader::Invalid:
        return;
      default:
        break;
    }
  }
}

// --- Stream reading -------------------------------------------------------

QByteArray ReadAllLimited(QIODevice& Stream) {
  // Reads in 64 KiB chunks until read returns 0. A negative result is raised as an error.
  QByteArray data;
  char buffer[65536];
  for (;;) {
    const qint64 got = Stream.read(buffer, sizeof buffer);
    if (got < 0) throw EFileError("Stream read error: " + Utf8(Stream.errorString()));
    if (got == 0) break;
    // The size is checked before appending, so the data never exceeds MaxDocumentSize. A stream of
    // exactly that size is accepted.
    if (data.size() + got > TTranslationCatalog::MaxDocumentSize)
      throw EFileError("the catalog is larger than " + std::to_string(TTranslationCatalog::MaxDocumentSize) +
                       " bytes");
    data.append(buffer, qsizetype(got));
  }
  return data;
}

// The stream's own message is preferred; zError of the code is used only when there is none.
std::string ZlibMessage(const z_stream& Z, int Code) {
  return std::string("zlib: ") + (Z.msg ? Z.msg : zError(Code));
}

// The zlib stream from the current position, decompressed; what follows the
// stream's end is ignored.
QByteArray Inflate(QIODevice& Stream) {
  // Zero-initialising sets zalloc, zfree and opaque to null, which selects zlib's default
  // allocators, and leaves avail_in at 0 for inflateInit.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw EFileError("zlib: " + std::string(z.msg ? z.msg : "initialisation failed"));
  // The guard calls inflateEnd on every exit, including each throw below.
  struct TEnd {
    z_stream& Z;
    ~TEnd() { inflateEnd(&Z); }
  } end{z};
  QByteArray out;
  unsigned char input[65536];
  unsigned char output[65536];
  bool finished = false;
  while (!finished) {
    const qint64 got = Stream.read(reinterpret_cast<char*>(input), sizeof input);
    if (got < 0) throw EFileError("Stream read error: " + Utf8(Stream.errorString()));
    // The input ended before Z_STREAM_END, so the compressed data is truncated.
    if (got == 0) throw EFileError("zlib: unexpected end of the compressed data");
    z.next_in = input;
    z.avail_in = uInt(got);
    while (z.avail_in > 0 || !finished) {
      z.next_out = output;
      z.avail_out = sizeof output;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT) throw EFileError("zlib: a preset dictionary is needed");
      // Z_BUF_ERROR is not fatal: it only means no progress was possible with the current buffers.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EFileError(ZlibMessage(z, rc));
      const size_t produced = sizeof output - z.avail_out;
      if (out.size() + qint64(produced) > TTranslationCatalog::MaxDocumentSize)
        throw EFileError("the decompressed catalog is larger than " +
                         std::to_string(TTranslationCatalog::MaxDocumentSize) + " bytes");
      out.append(reinterpret_cast<const char*>(output), qsizetype(produced));
      // Any input left after the stream end is ignored. The device may still have been read up to
      // 64 KiB past it.
      if (rc == Z_STREAM_END) {
        finished = true;
        break;
      }
      // More output needs more input.
      if (z.avail_in == 0 && produced < sizeof output) break;
      // With no progress possible, the outer loop reads more input.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  return out;
}

// The whole input is compressed with Z_FINISH. Each call fills at most 64 KiB of output, and the
// loop repeats until Z_STREAM_END.
QByteArray Deflate(const QByteArray& Data) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw EFileError("zlib: initialisation failed");
  QByteArray out;
  unsigned char output[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.constData()));
  z.avail_in = uInt(Data.size());
  int rc;
  do {
    z.next_out = output;
    z.avail_out = sizeof output;
    rc = deflate(&z, Z_FINISH);
    // Only Z_STREAM_ERROR is fatal. Z_OK and Z_BUF_ERROR mean more output is still to come.
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&z);
      throw EFileError("zlib: " + std::string(zError(rc)));
    }
    out.append(reinterpret_cast<const char*>(output), qsizetype(sizeof output - z.avail_out));
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

// --- Document reading -----------------------------------------------------

TTranslationState StateOf(const QDomElement& E) {
  // A missing State means tsUser, matching SaveToBytes, which omits the attribute for tsUser. An
  // unrecognised value gives tsNone.
  if (!E.hasAttribute(Latin("State"))) return tsUser;
  const QString s = E.attribute(Latin("State"));
  if (SameName(s, "Fuzzy")) return tsFuzzy;
  if (SameName(s, "Google")) return tsGoogle;
  if (SameName(s, "Auto")) return tsAuto;
  if (SameName(s, "User")) return tsUser;
  return tsNone;
}

// Value content: the forms of "PluralForm" children, or else the element's
// own text.
QString ValueContent(const QDomElement& E) {
  // Each form is followed by a NUL character. For example, forms "one" and "many" give
  // "one\0many\0".
  QString forms;
  bool plural = false;
  for (QDomElement c = E.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
    if (SameName(c.tagName(), "PluralForm")) {
      forms += UnescapeText(c.text());
      forms += QChar(u'\0');
      plural = true;
    }
  // When any PluralForm child exists, the element's own text is not used.
  return plural ? forms : UnescapeText(E.text());
}

// Children other than Comment, Value and Translation are ignored. Repeated ones are passed to the
// setters in document order.
void ReadDefinition(TTextDefinition& D, const QDomElement& E) {
  for (QDomElement c = E.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
    const QString name = c.tagName();
    if (SameName(name, "Comment")) {
      D.SetComment(UnescapeText(c.text()));
    } else if (SameName(name, "Value")) {
      D.SetValue(ValueContent(c));
    } else if (SameName(name, "Translation")) {
      TTextTranslation* t = D.Translations().Add(c.attribute(Latin("Locale")));
      t->SetState(StateOf(c));
      t->SetNote(UnescapeText(c.attribute(Latin("Note"))));
      t->SetValue(ValueContent(c));
    }
  }
}

// Only Property and Literal children are read; each is added to its dictionary by its ID
// attribute.
void ReadDomain(TTextDomain& Domain, const QDomElement& E) {
  for (QDomElement c = E.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
    TTextDictionary* dictionary = SameName(c.tagName(), "Property") ? &Domain.Properties()
                                  : SameName(c.tagName(), "Literal") ? &Domain.Literals()
                                                                     : nullptr;
    if (dictionary) ReadDefinition(*dictionary->Add(c.attribute(Latin("ID"))), c);
  }
}

// --- Document writing -----------------------------------------------------

void WriteValue(QXmlStreamWriter& W, const QString& Value, bool Plural) {
  if (!Plural) {
    W.writeCharacters(EscapeText(Value));
    return;
  }
  // Split once: a text may hold very many forms.
  for (const QString& form : PluralText::Split(Value)) W.writeTextElement(Latin("PluralForm"), EscapeText(form));
}

// The inverse of StateOf, for any enum value. The fallback below covers values outside the enum.
const char* StateName(TTranslationState S) {
  switch (S) {
    case tsNone: return "None";
    case tsFuzzy: return "Fuzzy";
    case tsGoogle: return "Google";
    case tsAuto: return "Auto";
    case tsUser: return "User";
  }
  return "None";
}

// --- Paths ----------------------------------------------------------------

// "%NAME%" replaced by the variable's value; an unknown name, an empty name
// and a lone "%" stay as written.
QString ExpandEnvironment(const QString& Path) {
  // Example: with HOME set to /home/u, "%HOME%/x" gives "/home/u/x". For an unknown name, only
  // "%NAME" is copied, and the closing '%' is looked at again as a possible opening. So
  // "%NOPE%HOME%" gives "%NOPE" followed by the value of HOME.
  QString out;
  qsizetype i = 0;
  while (i < Path.size()) {
    if (Path[i] == u'%') {
      const qsizetype close = Path.indexOf(u'%', i + 1);
      // "%%" (an empty name) and a '%' with no partner fail this test, and the '%' is copied as a
      // plain character.
      if (close > i + 1) {
        const QString name = Path.mid(i + 1, close - i - 1);
        const QByteArray key = name.toLocal8Bit();
        if (const char* value = std::getenv(key.constData())) {
          out += QString::fromLocal8Bit(value);
          i = close + 1;
          continue;
        }
        out += Path.mid(i, close - i);
        i = close;
        continue;
      }
    }
    out += Path[i++];
  }
  return out;
}

// A leading slash or backslash, or an ASCII letter followed by ':', counts as rooted. This
// includes a drive-relative "C:x".
bool HasRoot(const QString& Path) {
  if (Path.startsWith(u'/') || Path.startsWith(u'\\')) return true;
  // A drive: "C:" or "C:\...".
  return Path.size() >= 2 && Path[1] == u':' && Path[0].isLetter() && Path[0].unicode() < 128;
}

}  // namespace

// applicationDirPath needs a QCoreApplication. Without one, the folder comes from the
// /proc/self/exe link, which exists on Linux.
QString TTranslationCatalog::ProgramFolder() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  // Without an application object: the folder of the running executable.
  return QFileInfo(QFile::symLinkTarget(Latin("/proc/self/exe"))).absolutePath();
}

// A relative path is joined to the program folder, not the current directory. For example,
// "data/en.i18n" gives "<program folder>/data/en.i18n".
QString TTranslationCatalog::ResolvePath(const QString& Path) {
  const QString expanded = ExpandEnvironment(Path);
  if (HasRoot(expanded)) return expanded;
  return ProgramFolder() + u'/' + expanded;
}

// ---------------------------------------------------------------------------

void TTranslationCatalog::LoadFromStream(QIODevice& Stream) {
  // The catalog is cleared before each failure here, so a failed load leaves it empty.
  if (!Stream.isOpen() || !Stream.isReadable()) {
    Clear();
    throw ETranslationCatalogError(UnableToLoad + std::string("the stream is not open for reading"));
  }
  // peek consumes nothing, so reading starts at the first byte. Anything not detected as XML text
  // is read as a zlib stream.
  const bool xml = IsXmlText(Stream.peek(14));
  QDomDocument document;
  try {
    QByteArray data = xml ? ReadAllLimited(Stream) : Inflate(Stream);
    // Only XML text has its declaration lowered; decompressed data is passed on as it is.
    if (xml) LowerDeclaration(data);
    // Both limit checks run before setContent, so the DOM is never built for a document over the
    // limits.
    CheckAttributeCounts(data);
    CheckNesting(data);
    QString message;
    int line = 0, column = 0;
    if (!document.setContent(data, false, &message, &line, &column))
      throw ETranslationCatalogError(Utf8(message) + " (line " + std::to_string(line) + ", column " +
                                     std::to_string(column) + ")");
  } catch (const std::exception& e) {
    Clear();
    throw ETranslationCatalogError(UnableToLoad + std::string(e.what()));
  }
  // fCompressed is set only after a successful read, so SaveToStream writes the catalog back in
  // the form it was loaded.
  LoadFromXML(document);
  fCompressed = !xml;
}

void TTranslationCatalog::LoadFromXML(const QDomDocument& Document) {
  // Clearing comes first, so a document with the wrong root element leaves the catalog empty.
  Clear();
  const QDomElement root = Document.documentElement();
  if (root.isNull() || !SameName(root.tagName(), "i18nCatalog"))
    throw ETranslationCatalogError("The translation catalog cannot be loaded because its format is not supported");
  TUpdateGuard update(*this);
  try {
    ReadDocument(root);
  } catch (const ETranslationCatalogError&) {
    throw;
  } catch (const std::exception& e) {
    Clear();
    throw ETranslationCatalogError(UnableToLoad + std::string(e.what()));
  }
}

void TTranslationCatalog::ReadDocument(const QDomElement& Root) {
  // The native culture is changed only when the root has a Locale attribute; Find's result is
  // stored as it is.
  if (Root.hasAttribute(Latin("Locale"))) fNativeCulture = TCultureTable::Find(Utf8(Root.attribute(Latin("Locale"))));
  for (QDomElement c = Root.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
    if (SameName(c.tagName(), "Domain")) {
      ReadDomain(*fTextDomains.Add(c.attribute(Latin("Name"))), c);
    } else if (SameName(c.tagName(), "PluralForm")) {
      // The rule is parsed and rendered again through TPluralForms, so the comparison uses
      // normalised text. A rule is stored only when the locale is known, the rule differs from the
      // culture's built-in one, and no custom rule is stored yet, so the first PluralForm for a
      // locale wins.
      const TPluralForms forms(Utf8(c.attribute(Latin("Rule"))));
      const std::string rule = forms.Rule();
      const TCultureInfo* culture = TCultureTable::Find(Utf8(c.attribute(Latin("Locale"))));
      if (culture && rule != TPluralForms(culture->PluralRule).Rule() && !fCustomPluralRules.RuleOf(culture))
        fCustomPluralRules.Store(culture, rule);
    }
  }
}

QByteArray TTranslationCatalog::SaveToBytes() const {
  QByteArray body;
  QXmlStreamWriter w(&body);
  w.setAutoFormatting(true);
  w.setAutoFormattingIndent(2);
  w.writeStartElement(Latin("i18nCatalog"));
  w.writeAttribute(Latin("Version"), Latin("1.0"));
  if (fNativeCulture) w.writeAttribute(Latin("Locale"), Latin(fNativeCulture->Locale));
  // A custom rule is written only for a culture the catalog contains, and only when it differs
  // from the built-in rule in both raw and normalised form.
  for (const TCustomPluralRule* r : fCustomPluralRules) {
    if (!fCultures.Contains(r->Culture)) continue;
    if (r->Rule == TPluralForms(r->Culture->PluralRule).Rule() || r->Rule == r->Culture->PluralRule) continue;
    w.writeEmptyElement(Latin("PluralForm"));
    w.writeAttribute(Latin("Locale"), Latin(r->Culture->Locale));
    w.writeAttribute(Latin("Rule"), QString::fromStdString(r->Rule));
  }
  for (const TTextDomain* domain : fTextDomains) {
    w.writeStartElement(Latin("Domain"));
    w.writeAttribute(Latin("Name"), domain->Name());
    // For each domain, Properties are written first and then Literals. The tag name follows each
    // dictionary's Kind.
    for (const TTextDictionary* dictionary : {&domain->Properties(), &domain->Literals()}) {
      const QString kind = Latin(dictionary->Kind() == dkProperty ? "Property" : "Literal");
      for (const TTextDefinition* definition : *dictionary) {
        w.writeStartElement(kind);
        w.writeAttribute(Latin("ID"), definition->ID());
        // The definition's plural flag also decides how each of its translations is written.
        const bool plural = definition->HasPluralForms();
        if (!definition->Comment().isEmpty()) w.writeTextElement(Latin("Comment"), EscapeText(definition->Comment()));
        if (!definition->Value().isEmpty()) {
          w.writeStartElement(Latin("Value"));
          WriteValue(w, definition->Value(), plural);
          w.writeEndElement();
        }
        for (const TTextTranslation* t : definition->Translations()) {
          // A translation with neither value nor note is not written, so its state alone is not
          // kept.
          if (t->Value().isEmpty() && t->Note().isEmpty()) continue;
          w.writeStartElement(Latin("Translation"));
          w.writeAttribute(Latin("Locale"), t->Locale());
          if (t->State() != tsUser) w.writeAttribute(Latin("State"), Latin(StateName(t->State())));
          if (!t->Note().isEmpty()) w.writeAttribute(Latin("Note"), EscapeText(t->Note()));
          WriteValue(w, t->Value(), plural);
          w.writeEndElement();
        }
        w.writeEndElement();
      }
    }
    w.writeEndElement();
  }
  w.writeEndElement();
  w.writeEndDocument();
  // The declaration as written here (the writer's own would say "UTF-8");
  // the body starts with a line break.
  return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>") + body;
}

// The catalog is rendered to bytes and parsed again; the result of setContent is not checked.
void TTranslationCatalog::SaveToXML(QDomDocument& Document) const {
  Document.clear();
  Document.setContent(SaveToBytes());
}

void TTranslationCatalog::SaveToStream(QIODevice& Stream) const {
  QByteArray data = SaveToBytes();
  // Compression follows fCompressed, which is set by the last successful LoadFromStream.
  if (fCompressed) data = Deflate(data);
  // A short write is treated as a failure, the same as a stream that is closed or not writable.
  if (!Stream.isOpen() || !Stream.isWritable() || Stream.write(data) != data.size())
    throw EFileError("Stream write error: " + Utf8(Stream.errorString()));
}

void TTranslationCatalog::SaveToFile(const QString& FileName) const {
  const QString path = ResolvePath(FileName);
  // Written beside and put in place at the end: a failed save leaves the
  // previous file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw EFileError("Cannot create file \"" + Utf8(path) + "\". " + Utf8(file.errorString()));
  SaveToStream(file);
  if (!file.commit()) throw EFileError("Cannot write file \"" + Utf8(path) + "\". " + Utf8(file.errorString()));
}

void TTranslationCatalog::LoadFromFile(const QString& FileName) {
  const QString path = ResolvePath(FileName);
  QFile file(path);
  // Folders are refused first so the message can say it is a folder.
  if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly))
    throw EFileError("Cannot open file \"" + Utf8(path) + "\". " +
                     Utf8(QFileInfo(path).isDir() ? Latin("It is a folder") : file.errorString()));
  LoadFromStream(file);
}

// A Qt resource path is built: ":/name" for raw data, or ":/type/name" otherwise. For example,
// type "i18n" with name "strings" gives ":/i18n/strings".
void TTranslationCatalog::LoadFromResource(const QString& ResName, const QString& ResType) {
  // Resource type 10 is raw data: the resource is found by its name alone.
  const bool raw = ResType.isEmpty() || ResType == Latin("10") || ResType == Latin("#10") ||
                   SameName(ResType, "RCDATA");
  const QString path = raw ? Latin(":/") + ResName : Latin(":/") + ResType + u'/' + ResName;
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) throw EResNotFound("Resource " + Utf8(ResName) + " not found");
  LoadFromStream(file);
}

void TTranslationCatalog::LoadFromResource(int ResID, const QString& ResType) {
  // The number is used as a decimal name, so 101 with type "10" gives ":/101".
  LoadFromResource(QString::number(ResID), ResType);
}

void TTranslationCatalog::Open(const QString& URI) {
  try {
    const qsizetype colon = URI.indexOf(u':');
    QString scheme = Latin("file"), location = URI;
    // A scheme is recognised only when the colon is at index 2 or later. So "C:\x", with its colon
    // at index 1, is opened as a file.
    if (colon >= 2) {
      scheme = URI.left(colon).toLower();
      location = URI.mid(colon + 1);
    }
    if (scheme == Latin("file")) {
      LoadFromFile(location);
    } else if (scheme == Latin("dir") || scheme == Latin("dirx")) {
      const qsizetype slash = std::max(location.lastIndexOf(u'/'), location.lastIndexOf(u'\\'));
      LoadFromDirectory(location.left(slash + 1), scheme == Latin("dirx"), location.mid(slash + 1), true);
    } else if (scheme == Latin("res")) {
      // The first dot separates name from type: "res:a.b.c" gives name "a" and type "b.c". Without
      // a dot, the type is "10" (raw data).
      const qsizetype dot = location.indexOf(u'.');
      if (dot >= 0)
        LoadFromResource(location.left(dot), location.mid(dot + 1));
      else
        LoadFromResource(location, Latin("10"));
    } else {
      throw ENotSupportedException("'" + Utf8(scheme) + ":' is not supported");
    }
  } catch (...) {
    // Whatever fails, the catalog is left empty before the error is rethrown.
    Clear();
    throw;
  }
}

void TTranslationCatalog::LoadFromDirectory(const QString& Path, bool IncludeSubDirs, const QString& FileMask,
                                            bool IgnoreErrors) {
  QString folder = ResolvePath(Path);
  if (!folder.endsWith(u'/') && !folder.endsWith(u'\\')) folder += u'/';
  if (!QFileInfo(folder).isDir()) throw EDirectoryNotFoundException("Directory not found: " + Utf8(folder));
  // An empty mask means "*.i18n".
  const QString mask = FileMask.isEmpty() ? Latin("*.i18n") : FileMask;
  QStringList files;
  // Files of a folder, then each subfolder in turn. Linked folders are not
  // followed, so that a link loop cannot make the walk endless.
  std::function<void(const QString&)> walk = [&](const QString& dirPath) {
    QDir dir(dirPath);
    dir.setSorting(QDir::Name);
    const QFileInfoList matches =
        dir.entryInfoList(QStringList{mask}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& f : matches) files << f.filePath();
    if (!IncludeSubDirs) return;
    const QFileInfoList subdirs =
        dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& d : subdirs) walk(d.filePath());
  };
  walk(folder);
  LoadFromFiles(files, IgnoreErrors);
}

void TTranslationCatalog::LoadFromFiles(const QStringList& FileNames, bool IgnoreErrors) {
  // The catalog is cleared first, so an empty list leaves an empty catalog.
  Clear();
  if (FileNames.isEmpty()) return;
  TUpdateGuard update(*this);
  for (const QString& name : FileNames) {
    // Each file is loaded into its own catalog and then merged into this one.
    TTranslationCatalog loaded;
    try {
      loaded.LoadFromFile(name);
    } catch (const ETranslationCatalogError&) {
      if (IgnoreErrors) continue;
      Clear();
      throw;
    } catch (...) {
      Clear();
      throw;
    }
    // The first file that names a native culture sets it for the whole catalog.
    if (!fNativeCulture) fNativeCulture = loaded.fNativeCulture;
    // The files are parts of one catalog: a text of one file that another
    // file lacks is kept, not taken for a renamed text.
    MergeFrom(loaded, 0, false);
  }
}

}  // namespace I18n
