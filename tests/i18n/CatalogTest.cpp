// Translation catalogs: the object model, escaping, the file format and the
// lookups.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDomDocument>

#include <zlib.h>

#include "CatalogTestSupport.h"
#include "PluralForms.h"
#include "TranslationCatalog.h"

using namespace I18n;

namespace {

// Packs Data into one zlib stream: the buffer is sized by compressBound, and size goes into
// compress() as that capacity and comes back as the packed length, which the resize then trims the
// buffer to.
QByteArray Compress(const QByteArray& Data) {
  uLongf size = compressBound(uLong(Data.size()));
  QByteArray out(qsizetype(size), '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(Data.constData()),
           uLong(Data.size()));
  out.resize(qsizetype(size));
  return out;
}

// A minimal catalog with native locale en, one domain Main and one literal x whose source is Hello
// and whose German text is Hallo. Tests load it as a known good input, or first fill a catalog
// with it so that a later failed load can be seen to empty that catalog.
const char SmallDoc[] =
    "<?xml version=\"1.0\"?>\n"
    "<i18nCatalog Locale=\"en\"><Domain Name=\"Main\"><Literal ID=\"x\"><Value>Hello</Value>"
    "<Translation Locale=\"de\">Hallo</Translation></Literal></Domain></i18nCatalog>";

// UTF-16 units taken as they are (fromUtf16 would read a leading U+FFFE as
// a byte order mark).
QString U16(const char16_t* Units, qsizetype N) { return QString(reinterpret_cast<const QChar*>(Units), N); }

}  // namespace

// Plural texts keep their forms in one string, each form ended by a NUL unit. Setting form 2 on an
// empty text pads forms 0 and 1 as empty, so the result is four units holding three forms. Any
// index outside the stored forms, negative included, reads as an empty string.
TEST(Catalog, PluralTexts) {
  QString v;
  EXPECT_EQ(PluralText::Count(v), 0);
  PluralText::Set(v, 2, "c");
  // Two empty forms, then "c", each followed by its NUL terminator.
  EXPECT_EQ(v, U16(u"\0\0c\0", 4));
  EXPECT_EQ(PluralText::Count(v), 3);
  PluralText::Set(v, 0, "a");
  EXPECT_EQ(PluralText::Get(v, 0), "a");
  EXPECT_EQ(PluralText::Get(v, 1), "");
  EXPECT_EQ(PluralText::Get(v, 2), "c");
  EXPECT_EQ(PluralText::Get(v, 3), "");
  EXPECT_EQ(PluralText::Get(v, -1), "");
  // A plain text is one form.
  EXPECT_EQ(PluralText::Count("file"), 1);
  // A text with no NUL unit counts as one form, and that form is the whole text.
  EXPECT_EQ(PluralText::Get("file", 0), "file");
  QString plain = "file";
  // Setting form 1 turns the plain text into the joined layout: "file", a NUL, "files", a NUL,
  // which is 4 + 1 + 5 + 1 = 11 units.
  PluralText::Set(plain, 1, "files");
  EXPECT_EQ(plain, U16(u"file\0files\0", 11));
}

// Control characters are written as C-style escapes (\0, \b, \t, \n, \v, \f, \r) or, where there
// is none, as \x with two hex digits. A backslash is doubled, and printable and non-ASCII letters
// such as é stay as they are, so unescaping gives back the exact units.
TEST(Catalog, EscapingRoundTrips) {
  // U16 takes 15 units, so the leading NUL is part of the text and only the literal's own
  // terminator is left out.
  const char16_t all[] = u"\0\x01\x07\b\t\n\v\f\r\x0E\x1F \\a\xE9";
  const QString text = U16(all, 15);
  const QString escaped = EscapeText(text);
  // \x07 comes out in hex rather than as \a, and so do \x0E and \x1F; the space and the letter a
  // pass through unchanged.
  EXPECT_EQ(escaped, Q("\\0\\x01\\x07\\b\\t\\n\\v\\f\\r\\x0E\\x1F \\\\a\xC3\xA9"));
  EXPECT_EQ(UnescapeText(escaped), text);
  EXPECT_EQ(EscapeText("tab\there \\ end"), "tab\\there \\\\ end");
  // Unwritable characters go as \u and come back.
  const char16_t oddUnits[] = {0xFFFE, 0xD800, u'x', 0xDC00};
  const QString odd = U16(oddUnits, 4);
  EXPECT_EQ(EscapeText(odd), "\\uFFFE\\uD800x\\uDC00");
  EXPECT_EQ(UnescapeText(EscapeText(odd)), odd);
  const char16_t pairUnits[] = {0xD83D, 0xDE00};
  const QString pair = U16(pairUnits, 2);
  // A high surrogate followed by a low one is a valid character, so the pair stays unescaped.
  EXPECT_EQ(EscapeText(pair), pair);
  // Reading: \u up to four and \x up to two digits, either case.
  EXPECT_EQ(UnescapeText("\\u41\\x4a\\u00e9Z\\x414"), Q("AJ\xC3\xA9ZA4"));
  EXPECT_EQ(UnescapeText("\\u00410"), "A0");
  // Any other escaped character gives a backslash and is dropped.
  EXPECT_EQ(UnescapeText("a\\qb\\"), "a\\b\\");
  // An escape with no digits, with a non-hex digit, or with a sign must throw EConvertError
  // carrying this message. Reaching ADD_FAILURE means the call returned normally.
  for (const char* bad : {"\\u", "\\x", "\\xg", "a\\u-"}) {
    try {
      UnescapeText(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid escaped character in the string");
    }
  }
}

// Bytes count as an uncompressed document when they begin with an XML declaration, optionally
// after a UTF-8 byte order mark or in UTF-16 of either byte order. Everything else is handed to
// zlib. Each load replaces what the catalog held before.
TEST(Catalog, XmlDetection) {
  TTranslationCatalog c;
  const QByteArray doc(SmallDoc);
  // "<?xml" in any letter case.
  QByteArray upper = doc;
  // Only the declaration's letter case changes, which shows that the check does not depend on
  // case.
  upper.replace("<?xml", "<?XmL");
  EXPECT_EQ(LoadError(c, upper), "");
  EXPECT_FALSE(c.Compressed());
  EXPECT_EQ(c.TextDomains().Count(), 1);
  // UTF-8 byte order mark.
  EXPECT_EQ(LoadError(c, "\xEF\xBB\xBF" + doc), "");
  EXPECT_EQ(c.TextDomains().Count(), 1);
  // UTF-16, both byte orders, with and without a byte order mark.
  const QString text = QString::fromUtf8(doc);
  // The string's UTF-16 units as raw bytes in the machine's own order; be swaps every byte pair to
  // get the other order.
  QByteArray le(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  QByteArray be = le;
  for (qsizetype i = 0; i < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  for (const QByteArray& bytes : {QByteArray("\xFF\xFE", 2) + le, QByteArray("\xFE\xFF", 2) + be, le, be}) {
    EXPECT_EQ(LoadError(c, bytes), "");
    ASSERT_EQ(c.TextDomains().Count(), 1);
    // The literal is found as "X" and the translation as "DE", so these lookups ignore letter
    // case.
    EXPECT_EQ(c.TextDomains().First()->Literals().Find("X")->Translations().Find("DE")->Value(), "Hallo");
    EXPECT_FALSE(c.Compressed());
  }
  // Without a declaration the data is taken as compressed.
  QByteArray bare(SmallDoc + 22);
  // zlib rejects the first two bytes as a header. The failed load also leaves the catalog empty.
  EXPECT_EQ(LoadError(c, bare), "Unable to load the translation catalog: zlib: incorrect header check");
  EXPECT_TRUE(c.Empty());
  // Fewer than 14 bytes are never text.
  EXPECT_NE(LoadError(c, "<?xml?><a/>"), "");
}

TEST(Catalog, CompressedRoundTripAndBrokenStreams) {
  TTranslationCatalog c;
  const QByteArray packed = Compress(SmallDoc);
  EXPECT_EQ(LoadError(c, packed), "");
  EXPECT_TRUE(c.Compressed());
  // The native culture comes from the root's Locale attribute.
  EXPECT_EQ(c.NativeCulture(), TCultureTable::Find("en"));
  // Saving a catalog that was loaded compressed writes it compressed again; 0x78 is the usual
  // first byte of a zlib header.
  const QByteArray saved = SaveBytes(c);
  EXPECT_EQ(uint8_t(saved[0]), 0x78);
  TTranslationCatalog d;
  EXPECT_EQ(LoadError(d, saved), "");
  EXPECT_TRUE(d.Compressed());
  EXPECT_EQ(d.TextDomains().Find("main")->Literals().TranslationOf("x", "de")->Value(), "Hallo");
  // A truncated stream, a corrupted one, an empty one.
  EXPECT_EQ(LoadError(d, packed.left(packed.size() / 2)),
            "Unable to load the translation catalog: zlib: unexpected end of the compressed data");
  EXPECT_TRUE(d.Empty());
  QByteArray corrupt = packed;
  // Two bytes past the header get their bits flipped. Only the shared error prefix is checked, not
  // zlib's exact wording.
  corrupt[10] = char(corrupt[10] ^ 0x55);
  corrupt[11] = char(corrupt[11] ^ 0xAA);
  EXPECT_NE(LoadError(d, corrupt).find("Unable to load the translation catalog: "), std::string::npos);
  // Empty input is too short to be text, so it also reaches zlib, which reports that the data ends
  // too early.
  EXPECT_EQ(LoadError(d, QByteArray()), "Unable to load the translation catalog: zlib: unexpected end of the compressed data");
  // Compressed bytes that are no XML.
  EXPECT_NE(LoadError(d, Compress("just text, not a document")).find("Unable to load the translation catalog: "),
            std::string::npos);
}

TEST(Catalog, DecompressionBombIsRefused) {
  // 80 MiB of zeros packs into some 80 KiB.
  std::vector<char> zeros(size_t(80) << 20, ' ');
  const QByteArray packed = Compress(QByteArray::fromRawData(zeros.data(), qsizetype(zeros.size())));
  // The 80 MiB buffer is freed before loading, so memory then holds only the packed bytes and
  // whatever the loader inflates.
  zeros.clear();
  zeros.shrink_to_fit();
  TTranslationCatalog c;
  EXPECT_EQ(LoadError(c, packed),
            "Unable to load the translation catalog: the decompressed catalog is larger than 67108864 bytes");
}

// a0 is 10 characters and each later entity repeats the one before it ten times, so a9 would
// expand to 10 × 10^9 = 10^10 characters. The parser's expansion limit stops this, and the failed
// load leaves the catalog empty.
TEST(Catalog, EntityExpansionStaysBounded) {
  // A nest of internal entities expanding to a few gigabytes.
  QByteArray doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE i18nCatalog [\n<!ENTITY a0 \"aaaaaaaaaa\">\n";
  // Builds a1 to a9, each defined as ten references to the entity one level below.
  for (int i = 1; i < 10; ++i)
    doc += QByteArray("<!ENTITY a") + QByteArray::number(i) + " \"" +
           QByteArray("&a") .append(QByteArray::number(i - 1)).append(";").repeated(10) + "\">\n";
  doc += "]>\n<i18nCatalog><Domain Name=\"D\"><Literal ID=\"x\"><Comment>&a9;</Comment></Literal></Domain>"
         "</i18nCatalog>";
  TTranslationCatalog c;
  EXPECT_EQ(LoadError(c, doc), "Unable to load the translation catalog: Entity expands to more characters than "
                               "the entity expansion limit. (line 14, column 59)");
  EXPECT_TRUE(c.Empty());
  // An external entity is not fetched.
  TTranslationCatalog e;
  const QByteArray external =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE i18nCatalog [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<i18nCatalog><Domain Name=\"D\"><Literal ID=\"x\"><Comment>&x;</Comment></Literal></Domain></i18nCatalog>";
  ASSERT_EQ(LoadError(e, external), "");
  EXPECT_EQ(e.TextDomains().First()->Literals().First()->Comment(), "");
}

// Documents built to make the XML parser work with the square of their size
// (100,000 nested elements: over two minutes; 60,000 attributes on one
// element: half a minute) are refused before it runs; a ctest time limit
// of 60 seconds is set on this test. Their limits themselves still load,
// also with markup that only looks like tags or attributes.
TEST(Catalog, ParserHostileShapesAreRefusedBeforeParsing) {
  // Depth levels of elements, the catalog's own included.
  const auto nested = [](int Depth) {
    // The i18nCatalog root counts as level 1, so Depth - 1 nested <a> elements give Depth levels
    // in all. The Domain sits beside them, so a document that is accepted is not empty.
    return "<?xml version=\"1.0\"?>\n<i18nCatalog><Domain Name=\"D\"/>" + QByteArray("<a>").repeated(Depth - 1) +
           QByteArray("</a>").repeated(Depth - 1) + "</i18nCatalog>";
  };
  const auto attributes = [](int Count) {
    QByteArray doc = "<?xml version=\"1.0\"?>\n\n<i18nCatalog";
    for (int i = 0; i < Count; ++i) doc += " a" + QByteArray::number(i) + "=\"=\"";
    return doc + "><Domain Name=\"D\"/></i18nCatalog>";
  };
  const std::string deep = "Unable to load the translation catalog: the document is nested more than 32 elements "
                           "deep (line 2, column 127)";
  const std::string wide = "Unable to load the translation catalog: an element has more than 256 attributes (line 3)";
  // Looks like markup, is none: a document type declaration with a comment
  // holding a quote and ">", an entity value with ">", CDATA and a comment
  // with "=" and "<", a quoted value with an apostrophe and "=".
  const QByteArray tricky =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE i18nCatalog [ <!-- it's > --> <!ENTITY x \"a>b\"> <?pi > ?> ]>\n"
      "<!-- <a b=c d=e> --><?pi a=b?><i18nCatalog Locale=\"en\"><![CDATA[ <a b=c> ]]>"
      "<Domain Name=\"D'=\"><Literal ID='x\"='><Comment>&x;</Comment></Literal></Domain></i18nCatalog>";
  // Every case first fills the catalog from SmallDoc. A refused document must leave it empty,
  // while an accepted one must replace it with its own non-empty content. 32 levels and 256
  // attributes still load; one more of either is refused.
  const struct {
    const char* Name;
    QByteArray Doc;
    std::string Error;  // "" when it loads
  } cases[] = {
      {"32 levels", nested(32), ""},
      {"33 levels", nested(33), deep},
      {"100,000 levels", nested(100000), deep},
      {"100,000 levels compressed", Compress(nested(100000)), deep},
      {"256 attributes", attributes(256), ""},
      {"257 attributes", attributes(257), wide},
      {"60,000 attributes", attributes(60000), wide},
      {"60,000 attributes in UTF-16", QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(
                                          QString::fromUtf8(attributes(60000)).utf16()), attributes(60000).size() * 2),
       wide},
      {"markup look-alikes", tricky, ""},
  };
  for (const auto& c : cases) {
    TTranslationCatalog catalog;
    LoadBytes(catalog, SmallDoc);
    EXPECT_EQ(LoadError(catalog, c.Doc), c.Error) << c.Name;
    EXPECT_EQ(catalog.Empty(), !c.Error.empty()) << c.Name;
  }
  TTranslationCatalog catalog;
  // Attribute values keep their quotes and equals signs exactly, and &x; expands to its internal
  // value "a>b".
  ASSERT_EQ(LoadError(catalog, tricky), "");
  EXPECT_EQ(catalog.TextDomains().First()->Name(), "D'=");
  EXPECT_EQ(catalog.TextDomains().First()->Literals().First()->ID(), "x\"=");
  EXPECT_EQ(catalog.TextDomains().First()->Literals().First()->Comment(), "a>b");
}

// Element names are matched in any letter case, and so are State values. Unknown elements are
// skipped together with everything inside them, which is why the Domain inside Unknown is never
// counted. A translation with no State reads as tsUser, and an unknown state name such as
// "approved" reads as tsNone.
TEST(Catalog, ReadsOddLetterCaseAndSkipsUnknownElements) {
  const char doc[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<I18NCATALOG Version=\"9\" Locale=\"EN-us\">\n"
      "  <Unknown><Domain Name=\"Hidden\"/></Unknown>\n"
      "  <pluralform Locale=\"pl\" Rule=\"nplurals=2; plural=n!=1;\"/>\n"
      "  <PLURALFORM Locale=\"pl\" Rule=\"nplurals=3; plural=n%3;\"/>\n"
      "  <PluralForm Locale=\"de\" Rule=\"nplurals=2; plural=(n != 1);\"/>\n"
      "  <PluralForm Locale=\"zz\" Rule=\"nplurals=5; plural=n%5;\"/>\n"
      "  <dOMAIN Name=\"MainForm\">\n"
      "    <PROPERTY ID=\".Caption\"><comment>a\\tb\\\\c</comment><VALUE>Title</VALUE><Extra>x</Extra>\n"
      "      <translation Locale=\"de\">Titel</translation>\n"
      "      <Translation Locale=\"fr\" State=\"fUzZy\" Note=\"n\\x41\">Titre</Translation>\n"
      "      <Translation Locale=\"it\" State=\"google\">T</Translation>\n"
      "      <Translation Locale=\"es\" State=\"AUTO\">T</Translation>\n"
      "      <Translation Locale=\"nl\" State=\"none\">T</Translation>\n"
      "      <Translation Locale=\"pt\" State=\"approved\">T</Translation>\n"
      "      <Translation Locale=\"sv\" State=\"user\">T</Translation>\n"
      "      <Translation Locale=\"xx-YY\">T</Translation>\n"
      "    </PROPERTY>\n"
      "    <literal ID=\"#P\"><Value><PluralForm>one</PluralForm><pluralform>many\\n</pluralform></Value>"
      "<Translation Locale=\"de\">eins</Translation></literal>\n"
      "    <Literal ID=\"#Q\"><Value>plain</Value></Literal>\n"
      "    <Literal State=\"x\"/>\n"
      "  </dOMAIN>\n"
      "</I18NCATALOG>\n";
  TTranslationCatalog c;
  ASSERT_EQ(LoadError(c, doc), "");
  // The locale "EN-us" resolves to the en-US culture.
  EXPECT_EQ(c.NativeCulture(), TCultureTable::Find("en-US"));
  ASSERT_EQ(c.TextDomains().Count(), 1);
  const TTextDomain* d = c.TextDomains().Find("mainform");
  ASSERT_NE(d, nullptr);
  const TTextDefinition* p = d->Properties().Find(".CAPTION");
  ASSERT_NE(p, nullptr);
  // Comments are unescaped on reading: the file holds a\tb\\c, which reads back as a, a tab, b,
  // one backslash and c.
  EXPECT_EQ(p->Comment(), "a\tb\\c");
  EXPECT_EQ(p->Value(), "Title");
  const auto state = [&](const char* locale) { return p->Translations().Find(locale)->State(); };
  EXPECT_EQ(state("de"), tsUser);
  EXPECT_EQ(state("fr"), tsFuzzy);
  EXPECT_EQ(state("it"), tsGoogle);
  EXPECT_EQ(state("es"), tsAuto);
  EXPECT_EQ(state("nl"), tsNone);
  EXPECT_EQ(state("pt"), tsNone);
  EXPECT_EQ(state("sv"), tsUser);
  EXPECT_EQ(p->Translations().Find("fr")->Note(), "nA");
  EXPECT_TRUE(p->Translations().Find("de")->IsApproved());
  // The forms of a plural value come from its PluralForm children, each one unescaped, so "many\n"
  // ends in a real newline.
  const TTextDefinition* plural = d->Literals().Find("#p");
  ASSERT_TRUE(plural->HasPluralForms());
  EXPECT_EQ(plural->PluralCount(), 2);
  EXPECT_EQ(plural->GetPlurals(1), "many\n");
  // A translation given as plain text counts as one plural form.
  EXPECT_EQ(plural->Translations().Find("de")->PluralCount(), 1);
  EXPECT_EQ(d->Literals().Find("#q")->PluralCount(), 1);
  EXPECT_EQ(d->Literals().Find("#q")->GetPlurals(0), "plain");
  // A literal with no ID attribute is still stored, under the empty ID.
  EXPECT_NE(d->Literals().Find(""), nullptr);
  // Cultures in the order met; the unknown locale skipped; native last.
  std::vector<std::string> cultures;
  for (const TCultureInfo* ci : c.Cultures()) cultures.push_back(ci->Locale);
  // Translation locales are listed in the order they first appear. xx-YY is left out, and the
  // native en-US comes last.
  EXPECT_EQ(cultures, (std::vector<std::string>{"de", "fr", "it", "es", "nl", "pt", "sv", "en-US"}));
  // The first custom rule of a language wins; a standard one is not stored.
  EXPECT_EQ(c.CustomPluralRules().Count(), 1);
  EXPECT_EQ(c.PluralRuleOf(TCultureTable::Find("pl")), "nplurals=2; plural=n!=1;");
  EXPECT_EQ(c.PluralRuleOf(TCultureTable::Find("de")), "nplurals=2; plural=(n != 1);");
  // With no culture given, the rule of the native culture is used. A catalog without a native
  // culture falls back to TCultureTable::Default().
  EXPECT_EQ(c.PluralRuleOf(nullptr), TCultureTable::Find("en-US")->PluralRule);
  TTranslationCatalog empty;
  EXPECT_EQ(empty.PluralRuleOf(nullptr), TCultureTable::Default()->PluralRule);
}

TEST(Catalog, LoadErrors) {
  TTranslationCatalog c;
  LoadBytes(c, SmallDoc);
  // A root other than i18nCatalog gives the format message, without the "Unable to load" prefix.
  // The catalog that was filled before still ends up empty.
  EXPECT_EQ(LoadError(c, "<?xml version=\"1.0\"?><catalog/>"),
            "The translation catalog cannot be loaded because its format is not supported");
  EXPECT_TRUE(c.Empty());
  EXPECT_EQ(LoadError(c, "<?xml version=\"1.0\"?>"), "Unable to load the translation catalog: "
                                                      "Premature end of document. (line 1, column 21)");
  LoadBytes(c, SmallDoc);
  // The rule error puts a CRLF between the message and the rule text.
  EXPECT_EQ(LoadError(c, "<?xml version=\"1.0\"?><i18nCatalog><PluralForm Locale=\"de\" Rule=\"nplurals=x\"/>"
                         "</i18nCatalog>"),
            "Unable to load the translation catalog: Invalid plural rule\r\nnplurals=x");
  EXPECT_TRUE(c.Empty());
  // The failed load also drops the native culture that came from SmallDoc.
  EXPECT_EQ(c.NativeCulture(), nullptr);
  // One bad escape, even inside a comment, makes the whole load fail.
  EXPECT_EQ(LoadError(c, "<?xml version=\"1.0\"?><i18nCatalog><Domain Name=\"a\"><Literal ID=\"b\">"
                         "<Comment>\\u</Comment></Literal></Domain></i18nCatalog>"),
            "Unable to load the translation catalog: Invalid escaped character in the string");
  EXPECT_TRUE(c.Empty());
  EXPECT_EQ(c.Cultures().Count(), 0);
}

TEST(Catalog, SavesTheExpectedDocument) {
  TTranslationCatalog c;
  // The edits sit between BeginUpdate and EndUpdate, so the catalog's culture list is rebuilt
  // once, at the end.
  c.BeginUpdate();
  c.SetNativeCulture(TCultureTable::Find("en"));
  TTextDomain* d = c.TextDomains().Add("MainForm");
  TTextDefinition* caption = d->Properties().Add(".Caption");
  caption->SetValue("Vorelle");
  caption->SetComment("tab\there \\");
  caption->Translations().Add("de")->SetValue("Vorelle <&>");
  caption->Translations().Find("de")->SetState(tsUser);
  TTextTranslation* fr = caption->Translations().Add("fr");
  fr->SetValue("Vorelle");
  fr->SetState(tsFuzzy);
  fr->SetNote("check\nthis");
  caption->Translations().Add("it");  // empty: not written
  TTextDefinition* files = d->Literals().Add("#ABC");
  files->SetPlurals(0, "%d file");
  files->SetPlurals(1, "%d files");
  files->SetPlurals(2, "%d files\"");
  TTextTranslation* pl = files->Translations().Add("pl");
  pl->SetPlurals(0, "plik");
  pl->SetState(tsAuto);
  d->Literals().Add("EMPTY");
  c.EndUpdate();
  // The rules are stored after EndUpdate; the expected document holds only the pl rule.
  c.CustomPluralRules().Store(TCultureTable::Find("pl"), "nplurals=2; plural=n>1;");
  c.CustomPluralRules().Store(TCultureTable::Find("fr"), "nplurals=2; plural=(n > 1);");  // standard
  c.CustomPluralRules().Store(TCultureTable::Find("ja"), "nplurals=2; plural=n>1;");      // no such culture
  // Written layout: the declaration, Version 1.0 and the native Locale, then the custom rules,
  // then each definition's Comment, Value and translations. State is omitted for tsUser and
  // spelled Fuzzy or Auto otherwise. Notes are escaped. Text escapes <, &, > and ", and attributes
  // escape >. Plural values become one PluralForm child per line. The empty "it" translation is
  // skipped, and a definition with nothing in it becomes an empty element.
  const QByteArray expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
      "<i18nCatalog Version=\"1.0\" Locale=\"en\">\n"
      "  <PluralForm Locale=\"pl\" Rule=\"nplurals=2; plural=n&gt;1;\"/>\n"
      "  <Domain Name=\"MainForm\">\n"
      "    <Property ID=\".Caption\">\n"
      "      <Comment>tab\\there \\\\</Comment>\n"
      "      <Value>Vorelle</Value>\n"
      "      <Translation Locale=\"de\">Vorelle &lt;&amp;&gt;</Translation>\n"
      "      <Translation Locale=\"fr\" State=\"Fuzzy\" Note=\"check\\nthis\">Vorelle</Translation>\n"
      "    </Property>\n"
      "    <Literal ID=\"#ABC\">\n"
      "      <Value>\n"
      "        <PluralForm>%d file</PluralForm>\n"
      "        <PluralForm>%d files</PluralForm>\n"
      "        <PluralForm>%d files&quot;</PluralForm>\n"
      "      </Value>\n"
      "      <Translation Locale=\"pl\" State=\"Auto\">\n"
      "        <PluralForm>plik</PluralForm>\n"
      "      </Translation>\n"
      "    </Literal>\n"
      "    <Literal ID=\"EMPTY\"/>\n"
      "  </Domain>\n"
      "</i18nCatalog>\n";
  const QByteArray saved = SaveBytes(c);
  EXPECT_EQ(saved.toStdString(), expected.toStdString());
  // And it reads back to the same catalog.
  TTranslationCatalog back;
  LoadBytes(back, saved);
  EXPECT_FALSE(back.Compressed());
  // Reading the saved bytes and saving again gives identical output. The saved copy is text, so it
  // is not marked compressed.
  EXPECT_EQ(SaveBytes(back).toStdString(), expected.toStdString());
  const TTextDefinition* read = back.TextDomains().Find("MainForm")->Literals().Find("#abc");
  EXPECT_EQ(read->PluralCount(), 3);
  EXPECT_EQ(read->GetPlurals(2), "%d files\"");
  EXPECT_EQ(back.TextDomains().Find("MainForm")->Properties().Find(".caption")->Comment(), "tab\there \\");
}

// NearestTo returns an exact locale match whatever its state. Otherwise it looks among
// translations of the same language, neutral or regional, and picks the best state, where tsAuto
// ranks above tsFuzzy and tsFuzzy above tsNone. On a tie it takes the one added first. A locale of
// another language never matches.
TEST(Catalog, NearestTranslation) {
  TTextDefinition* def;
  TTranslationCatalog c;
  def = c.TextDomains().Add("D")->Literals().Add("id");
  const auto add = [&](const char* locale, TTranslationState state) {
    TTextTranslation* t = def->Translations().Add(locale);
    t->SetValue(locale);
    t->SetState(state);
  };
  add("es", tsFuzzy);
  add("es-ES", tsAuto);
  TTextTranslations& ts = def->Translations();
  // es is fuzzy and es-ES is auto, so es-ES wins for es-MX.
  EXPECT_EQ(ts.NearestTo("es-MX")->Locale(), "es-ES");
  ts.Find("es")->SetState(tsAuto);  // a tie: the first one
  EXPECT_EQ(ts.NearestTo("es-MX")->Locale(), "es");
  EXPECT_EQ(ts.NearestTo("es-AR")->Locale(), "es");
  // An exact locale wins whatever its state.
  add("es-MX", tsFuzzy);
  // es is raised to tsUser to show that even then the exact es-MX wins.
  ts.Find("es")->SetState(tsUser);
  EXPECT_EQ(ts.NearestTo("ES-mx")->Locale(), "es-MX");
  // "pt" and "pt-BR" are of the language, "ptx" is not.
  add("ptx", tsUser);
  // "ptx" is not the language pt, because the language part must be followed by the end of the
  // locale or a '-'.
  EXPECT_EQ(ts.NearestTo("pt"), nullptr);
  add("pt-BR", tsFuzzy);
  EXPECT_EQ(ts.NearestTo("pt")->Locale(), "pt-BR");
  add("pt", tsNone);
  // Neither pt-BR nor pt is an exact match for pt-PT; pt-BR is fuzzy and pt is none, so pt-BR
  // wins.
  EXPECT_EQ(ts.NearestTo("pt-PT")->Locale(), "pt-BR");
  EXPECT_EQ(ts.NearestTo("ptx")->Locale(), "ptx");
  EXPECT_EQ(ts.NearestTo("qq"), nullptr);
  // Dictionary lookups and translating text items: only approved texts.
  const TTextDictionary& lits = c.TextDomains().Find("d")->Literals();
  EXPECT_EQ(lits.TranslationOf("ID", "es-MX")->Locale(), "es-MX");
  EXPECT_EQ(lits.TranslationOf("other", "es"), nullptr);
  // Item 0 starts as already translated with "old". Translate overwrites every item each time, so
  // any item whose nearest translation is not approved, or which has no definition at all, is
  // cleared to an empty text and marked untranslated.
  std::vector<TTextItem> items{{"id", "src", "old", true}, {"ID", "src", "", false}, {"none", "x", "y", true}};
  lits.Translate(items, "es-MX");
  EXPECT_FALSE(items[0].IsTranslated);  // es-MX is only fuzzy
  EXPECT_EQ(items[0].TranslatedValue, "");
  // For es-AR the nearest translation is es, which is tsUser and therefore approved. "ID" finds
  // the definition "id" in any letter case.
  lits.Translate(items, "es-AR");
  EXPECT_TRUE(items[0].IsTranslated);
  EXPECT_EQ(items[0].TranslatedValue, "es");
  EXPECT_TRUE(items[1].IsTranslated);
  EXPECT_FALSE(items[2].IsTranslated);
  EXPECT_EQ(items[2].TranslatedValue, "");
}

TEST(Catalog, ClearAndUpdateBrackets) {
  TTranslationCatalog c;
  // SmallDoc gives two cultures, de from its translation and en as native.
  LoadBytes(c, Compress(SmallDoc));
  EXPECT_EQ(c.Cultures().Count(), 2);
  // BeginUpdate calls nest. Only the outermost EndUpdate rebuilds the culture list, which then
  // places fr between de and the native en, which stays last.
  c.BeginUpdate();
  c.BeginUpdate();
  c.TextDomains().First()->Literals().First()->Translations().Add("fr")->SetValue("Salut");
  c.EndUpdate();
  EXPECT_EQ(c.Cultures().Count(), 2);
  c.EndUpdate();
  EXPECT_EQ(c.Cultures().Count(), 3);
  EXPECT_STREQ(c.Cultures()[1]->Locale, "fr");
  c.EndUpdate();  // unbalanced: nothing
  // Clear empties the catalog and also resets the compressed flag and the native culture.
  c.Clear();
  EXPECT_TRUE(c.Empty());
  EXPECT_FALSE(c.Compressed());
  EXPECT_EQ(c.Cultures().Count(), 0);
  EXPECT_EQ(c.NativeCulture(), nullptr);
}
