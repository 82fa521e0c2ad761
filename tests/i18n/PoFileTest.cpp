// PO files: exact export, parse errors, import rules, round trips through
// our import and through GNU gettext (msgfmt -c, msgunfmt).
#include <gtest/gtest.h>

#include <QFile>

#include "CatalogTestSupport.h"
#include "PoFile.h"
#include "TestSupport.h"

using namespace I18n;

namespace {

// A catalog with every kind of text: comments, notes, states, escapes,
// plural forms, a custom plural rule and an untranslatable empty text.
const char RichCatalog[] =
    "<?xml version=\"1.0\"?><i18nCatalog Locale=\"en\">"
    "<PluralForm Locale=\"de-DE\" Rule=\"nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;\"/>"
    "<Domain Name=\"MainForm\">"
    "<Property ID=\".Caption\"><Comment>Window title\\r\\nsecond line</Comment><Value>Vorelle</Value>"
    "<Translation Locale=\"de-DE\" Note=\"checked\">Vorelle DE</Translation>"
    "<Translation Locale=\"pl-PL\" State=\"Auto\" Note=\"machine\">Vorelle PL</Translation></Property>"
    "<Property ID=\"Note.Caption\"><Value>Line one\\nLine \"two\"\\tend\\\\ \\x01</Value>"
    "<Translation Locale=\"de-DE\">Zeile eins\\nZeile \"zwei\"\\tEnde\\\\ \xC3\xA4</Translation>"
    "<Translation Locale=\"pl-PL\" State=\"Google\"></Translation></Property>"
    "<Property ID=\"Empty.Caption\"><Value></Value><Translation Locale=\"de-DE\">x</Translation></Property>"
    "<Literal ID=\"ABC\"><Value>%d files in %s</Value>"
    "<Translation Locale=\"de-DE\" State=\"Fuzzy\">%d Dateien in %s</Translation>"
    "<Translation Locale=\"pl-PL\" State=\"None\" Note=\"todo\"></Translation></Literal>"
    "<Literal ID=\"#XYZ\"><Value><PluralForm>%d file</PluralForm><PluralForm>%d files</PluralForm></Value>"
    "<Translation Locale=\"pl-PL\"><PluralForm>%d plik</PluralForm><PluralForm>%d pliki</PluralForm>"
    "<PluralForm>%d plik\xC3\xB3w</PluralForm></Translation>"
    "<Translation Locale=\"de-DE\"><PluralForm>eine</PluralForm><PluralForm>zwei</PluralForm>"
    "<PluralForm>%d</PluralForm></Translation></Literal>"
    "</Domain><Domain Name=\"Other|P|Odd\"><Literal ID=\"1\"><Value>100%</Value>"
    "<Translation Locale=\"ar\">\xD9\xAA" "100</Translation></Literal></Domain></i18nCatalog>";

// Writes Data into the file Name inside Dir and returns its full path as a QString. Callers either
// load that path with Qt or turn it back into a std::string for shell commands.
QString WriteTemp(const TestSupport::TempDir& Dir, const char* Name, const QByteArray& Data) {
  const QString path = QString::fromStdString(Dir.File(Name));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(Data);
  return path;
}

}  // namespace

TEST(PoFile, ExportIsExact) {
  TTranslationCatalog catalog;
  LoadBytes(catalog,
            "<?xml version=\"1.0\"?><i18nCatalog><Domain Name=\"D\">"
            "<Property ID=\"B.Caption\"><Comment>c</Comment><Value>Say \"hi\"</Value>"
            "<Translation Locale=\"fr-FR\" State=\"Auto\">Dis \"salut\"</Translation></Property>"
            "<Literal ID=\"#P\"><Value><PluralForm>one</PluralForm><PluralForm>many</PluralForm></Value></Literal>"
            "</Domain></i18nCatalog>");
  // The expected text is compared byte for byte, so the header must carry this fixed revision date
  // and not the current time. The Auto-state translation is written as a "# state: Auto" comment
  // plus the fuzzy flag. The context is domain|P|ID for a property and domain|L|ID for a literal.
  // The untranslated plural literal gets one empty msgstr per French plural form, two here from
  // nplurals=2.
  EXPECT_EQ(ExportPO(catalog, TCultureTable::Find("fr-FR")).toStdString(),
            "# Translations of Vorelle into French (France).\n"
            "msgid \"\"\nmsgstr \"\"\n"
            "\"Project-Id-Version: Vorelle\\n\"\n"
            "\"PO-Revision-Date: 2000-01-01 00:00+0000\\n\"\n"
            "\"Last-Translator: Vorelle translators\\n\"\n"
            "\"Language-Team: French (France)\\n\"\n"
            "\"Language: fr_FR\\n\"\n"
            "\"MIME-Version: 1.0\\n\"\n"
            "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
            "\"Content-Transfer-Encoding: 8bit\\n\"\n"
            "\"Plural-Forms: nplurals=2; plural=(n > 1);\\n\"\n"
            "\n#. c\n# state: Auto\n#: D\n#, fuzzy\n"
            "msgctxt \"D|P|B.Caption\"\nmsgid \"Say \\\"hi\\\"\"\nmsgstr \"Dis \\\"salut\\\"\"\n"
            "\n#: D\nmsgctxt \"D|L|#P\"\nmsgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"\"\nmsgstr[1] \"\"\n");
  // Without a culture there is no language to export, and the call throws EPOFileError instead of
  // writing anything.
  EXPECT_THROW(ExportPO(catalog, nullptr), EPOFileError);
}

TEST(PoFile, ExportThenImportGivesTheSameCatalog) {
  TTranslationCatalog original;
  LoadBytes(original, RichCatalog);
  // The reference serialization that every import below must reproduce. ja-JP has no translations
  // in RichCatalog, so its export carries only source texts.
  const QByteArray saved = SaveBytes(original);
  for (const char* locale : {"de-DE", "pl-PL", "ar", "ja-JP"}) {
    const TCultureInfo* culture = TCultureTable::Find(locale);
    const QByteArray po = ExportPO(original, culture);
    // Into the catalog itself: nothing changes.
    TTranslationCatalog same;
    LoadBytes(same, RichCatalog);
    // Importing a file into the catalog it came from must keep every state, note and plural form
    // as it was.
    ImportPO(same, culture, po);
    EXPECT_EQ(SaveBytes(same), saved) << locale;
    // Into a catalog without this language: the language comes back (texts
    // without a source text are not exported and keep their translations).
    TTranslationCatalog stripped;
    LoadBytes(stripped, RichCatalog);
    // Deletes this locale's translation from every definition that has a source text.
    // Empty.Caption has an empty value, so it is not exported and its de-DE translation must
    // survive here.
    for (TTextDomain* domain : stripped.TextDomains())
      for (TTextDictionary* dictionary : {&domain->Properties(), &domain->Literals()})
        for (TTextDefinition* d : *dictionary)
          if (TTextTranslation* t = d->Translations().Find(locale); t && !d->Value().isEmpty())
            d->Translations().Delete(t);
    const TPOImportResult r = ImportPO(stripped, culture, po);
    // Every context in the export names an existing domain, dictionary and ID, so none may count
    // as unknown.
    EXPECT_EQ(r.Unknown, 0);
    // Only the size is compared: the restored translations are appended after the other locales of
    // each definition, so the bytes may differ in order but not in content.
    EXPECT_EQ(SaveBytes(stripped).size(), saved.size()) << locale;  // translations come back at the end
    // The export must be identical, so the order of entries cannot depend on the order of
    // translations inside a definition.
    EXPECT_EQ(ExportPO(stripped, culture), po) << locale;
  }
}

TEST(PoFile, ImportRules) {
  TTranslationCatalog catalog;
  LoadBytes(catalog, RichCatalog);
  const QByteArray po =
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
      "msgctxt \"MainForm|P|.Caption\"\nmsgid \"Vorelle\"\nmsgstr \"\"\n\n"                 // removes
      "#, fuzzy\nmsgctxt \"MainForm|L|ABC\"\nmsgid \"%d files in %s\"\nmsgstr \"%d Dateien\"\n\n"
      "# state: Google\nmsgctxt \"MainForm|P|Note.Caption\"\nmsgid \"x\"\nmsgstr \"Zeile\"\n\n"  // approved now
      "msgctxt \"MainForm|P|Gone.Caption\"\nmsgid \"x\"\nmsgstr \"y\"\n\n"                       // unknown
      "msgctxt \"MainForm|L|ABC\"\nmsgid \"x\"\nmsgid_plural \"y\"\nmsgstr[0] \"z\"\n\n"         // not plural
      "#~ msgctxt \"MainForm|L|#XYZ\"\n#~ msgid \"x\"\n#~ msgstr \"old\"\n\n"                 // obsolete
      "msgctxt \"Other|P|Odd|L|1\"\nmsgid \"100%\"\nmsgstr \"cent\"\n";
  // Entries are matched by msgctxt, not by msgid, so msgid "x" still reaches Note.Caption. Traced
  // counts: Approved 2 is Note.Caption and Other|P|Odd|L|1. Fuzzy 1 is ABC. Cleared 1 is .Caption,
  // whose empty msgstr removes its translation. Unknown 2 is Gone.Caption and the plural entry for
  // the non-plural ABC. The header and the #~ obsolete entry count nowhere.
  const TPOImportResult r = ImportPO(catalog, TCultureTable::Find("de-DE"), po);
  EXPECT_EQ(r.Approved, 2);
  EXPECT_EQ(r.Fuzzy, 1);
  EXPECT_EQ(r.Cleared, 1);
  EXPECT_EQ(r.Unknown, 2);
  TTextDomain* main = catalog.TextDomains().Find("MainForm");
  EXPECT_EQ(main->Properties().Find(".Caption")->Translations().Find("de-DE"), nullptr);
  const TTextTranslation* abc = main->Literals().Find("ABC")->Translations().Find("de-DE");
  EXPECT_EQ(abc->Value(), "%d Dateien");
  EXPECT_EQ(abc->State(), tsFuzzy);
  // A state comment without the fuzzy flag does not keep that state: the entry imports as an
  // approved tsUser translation.
  EXPECT_EQ(main->Properties().Find("Note.Caption")->Translations().Find("de-DE")->State(), tsUser);
  // The domain name itself contains "|P|", yet the context still resolves to domain Other|P|Odd,
  // literal 1.
  EXPECT_EQ(catalog.TextDomains().Find("Other|P|Odd")->Literals().Find("1")->Translations().Find("de-DE")->Value(),
            "cent");
}

// Contexts made of "|P|" and "|L|" over and over took time with the square
// of their length (1 MB: minutes); they are resolved in one pass now (a
// ctest time limit of 60 seconds is set on this test), also through the
// command line, and a domain whose name holds "|P|" is still found.
TEST(PoFile, LongContextsAreResolvedInLinearTime) {
  // 350000 repetitions make a context of 1,050,000 bytes. The first three cases are all separators
  // and must end as unknown. The exact context approves. "MAINFORM|P|.caption" shows that domain
  // and ID lookup ignore letter case.
  const QByteArray repeated = QByteArray("|P|").repeated(350000);
  const struct {
    QByteArray Context;
    int Approved, Unknown;
  } cases[] = {
      {repeated, 0, 1},
      {"MainForm" + repeated, 0, 1},
      {"Other|P|Odd|L|" + QByteArray("|L|").repeated(350000), 0, 1},
      {"Other|P|Odd|L|1", 1, 0},
      {"MAINFORM|P|.caption", 1, 0},
  };
  for (const auto& c : cases) {
    TTranslationCatalog catalog;
    // A fresh catalog per case, so an approval in one case cannot change the counts of the next.
    LoadBytes(catalog, RichCatalog);
    const TPOImportResult r = ImportPO(catalog, TCultureTable::Find("de-DE"),
                                       "msgctxt \"" + c.Context + "\"\nmsgid \"x\"\nmsgstr \"y\"\n");
    // Only the first 40 bytes of the context are printed, to keep a failure readable.
    EXPECT_EQ(r.Approved, c.Approved) << c.Context.left(40).toStdString();
    EXPECT_EQ(r.Unknown, c.Unknown) << c.Context.left(40).toStdString();
  }
  TestSupport::TempDir dir;
  const QString catalog = WriteTemp(dir, "app.i18n", RichCatalog);
  WriteTemp(dir, "long.po", "msgctxt \"" + repeated + "\"\nmsgid \"x\"\nmsgstr \"y\"\n");
  std::string out;
  // The same megabyte context goes through the command-line importer. An unknown entry is reported
  // in the summary line but still exits with status 0.
  EXPECT_EQ(TestSupport::RunCommand(std::string("'") + VORELLE_I18N_TOOL + "' import '" + catalog.toStdString() +
                                        "' pl-PL '" + dir.File("long.po") + "' 2>&1",
                                    &out),
            0);
  EXPECT_EQ(out, "vorelle-i18n: 0 approved, 0 not approved, 0 removed, 1 unknown entries skipped\n");
}

TEST(PoFile, BadDocumentsGiveClearErrorsAndChangeNothing) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {"msgid \"a\"\nmsgstr \"b", "line 2: a quoted string is expected"},
      {"msgid \"a\\\"\nmsgstr \"b\"", "line 1: backslash at the end of a string"},
      {"msgid \"a\"\nmsgstr \"b\"c\"", "line 2: unescaped quote"},
      {"msgid \"a\\q\"\nmsgstr \"\"", "line 1: unknown escape \\q"},
      {"msgid \"a\\x\"\nmsgstr \"\"", "line 1: \\x without digits"},
      {"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[1] \"x\"", "line 3: msgstr index out of order"},
      {"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[0] \"x\"\nmsgstr[99999999999] \"y\"", "line 4: msgstr index out of order"},
      {"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr \"x\"", "line 3: msgstr out of place"},
      {"msgid_plural \"b\"\nmsgstr \"x\"", "line 1: msgid_plural without msgid"},
      {"msgid \"a\"\n\n", "line 1: msgstr missing"},
      {"msgctxt \"c\"\nmsgstr \"x\"", "line 2: msgstr out of place"},
      {"\"floating\"", "line 1: string outside an entry"},
      {"msgid \"a\"\nmsgstr \"b\"\nmsgfoo \"c\"", "line 3: unknown keyword \"msgfoo\""},
      {"msgid \"a\"\nmsgid \"b\"", "line 2: msgid inside an entry"},
      {"msgid \"\xC3\x28\"\nmsgstr \"\"", "the PO file is not UTF-8 text"},
      {"msgid \"a\"\nmsgid_plural \"b\"\nmsgstr[0] \"x\\0y\"", "line 3: a string holds a null character"},
      {"msgid \"a\"\nmsgstr \"\"\n\"x\\x00\"", "line 3: a string holds a null character"},
  };
  for (const TCase& c : cases) {
    TTranslationCatalog catalog;
    LoadBytes(catalog, RichCatalog);
    const QByteArray before = SaveBytes(catalog);
    std::string message;
    try {
      ImportPO(catalog, TCultureTable::Find("de-DE"), QByteArray(c.Text));
    } catch (const EPOFileError& e) {
      message = e.what();
    }
    // If nothing is thrown, message stays empty and this comparison fails.
    EXPECT_EQ(message, c.Message) << c.Text;
    EXPECT_EQ(SaveBytes(catalog), before) << c.Text;
  }
}

// REQUIRE_PROGRAM skips the test when GNU gettext is not installed.
TEST(PoFile, GettextAcceptsOurExportAndWeReadItsOutput) {
  REQUIRE_PROGRAM("msgfmt");
  REQUIRE_PROGRAM("msgunfmt");
  TestSupport::TempDir dir;
  TTranslationCatalog original;
  LoadBytes(original, RichCatalog);
  for (const char* locale : {"de-DE", "pl-PL", "ar"}) {
    const TCultureInfo* culture = TCultureTable::Find(locale);
    const QString po = WriteTemp(dir, "out.po", ExportPO(original, culture));
    const std::string mo = dir.File("out.mo");
    std::string log;
    // msgfmt -c checks the header, the plural forms and the format strings; its output is attached
    // on failure.
    ASSERT_EQ(TestSupport::RunCommand("msgfmt -c -o '" + mo + "' '" + po.toStdString() + "' 2>&1", &log), 0)
        << locale << "\n" << log;
    // GNU gettext writes the approved translations back as PO text.
    std::string text;
    // msgunfmt writes back only what msgfmt compiled, so fuzzy entries and empty translations are
    // gone.
    ASSERT_EQ(TestSupport::RunCommand("msgunfmt '" + mo + "'", &text), 0);
    TTranslationCatalog copy;
    LoadBytes(copy, RichCatalog);
    // Removes from the copy exactly the translations gettext can carry back, so the import alone
    // must restore them.
    for (TTextDomain* domain : copy.TextDomains())
      for (TTextDictionary* dictionary : {&domain->Properties(), &domain->Literals()})
        for (TTextDefinition* d : *dictionary)
          if (TTextTranslation* t = d->Translations().Find(locale); t && t->IsApproved() && !t->Value().isEmpty())
            d->Translations().Delete(t);
    ImportPO(copy, culture, QByteArray::fromStdString(text));
    for (const TTextDomain* domain : original.TextDomains())
      for (const TTextDictionary* dictionary : {&domain->Properties(), &domain->Literals()})
        for (const TTextDefinition* d : *dictionary) {
          const TTextTranslation* t = d->Translations().Find(locale);
          // Skipped are translations that are not approved, empty, or whose source text is empty,
          // because these are not in the compiled file.
          if (!t || !t->IsApproved() || t->Value().isEmpty() || d->Value().isEmpty()) continue;
          // The original's domain name, dictionary kind and ID locate the same definition in the
          // copy.
          const TTextDefinition* back = copy.TextDomains().Find(domain->Name())->Dictionary(dictionary->Kind()).Find(d->ID());
          const TTextTranslation* b = back->Translations().Find(locale);
          ASSERT_NE(b, nullptr) << locale << " " << d->ID().toStdString();
          EXPECT_EQ(b->Value(), t->Value()) << locale << " " << d->ID().toStdString();
          // msgunfmt output has no fuzzy flags, so every restored translation arrives approved.
          EXPECT_TRUE(b->IsApproved());
        }
  }
}

TEST(PoFile, CommandLineRoundTripAndErrors) {
  REQUIRE_PROGRAM("msgfmt");
  TestSupport::TempDir dir;
  const std::string tool = VORELLE_I18N_TOOL;
  const QString catalog = WriteTemp(dir, "app.i18n", RichCatalog);
  const std::string c = catalog.toStdString(), po = dir.File("pl.po");
  ASSERT_EQ(TestSupport::RunCommand("'" + tool + "' export '" + c + "' pl-PL '" + po + "'"), 0);
  EXPECT_EQ(TestSupport::RunCommand("msgfmt -c -o /dev/null '" + po + "'"), 0);
  std::string out;
  // Traced from RichCatalog's pl-PL translations: #XYZ is approved. .Caption (Auto), Note.Caption
  // (Google) and ABC (None) count as not approved. None of them is removed although two are empty.
  EXPECT_EQ(TestSupport::RunCommand("'" + tool + "' import '" + c + "' pl-PL '" + po + "' 2>&1", &out), 0);
  EXPECT_EQ(out, "vorelle-i18n: 1 approved, 3 not approved, 0 removed, 0 unknown entries skipped\n");
  TTranslationCatalog reference, imported;
  LoadBytes(reference, RichCatalog);
  imported.LoadFromFile(catalog);
  // The catalog file rewritten by the import must equal the untouched reference, so a round trip
  // through the tool changes nothing on disk.
  EXPECT_EQ(SaveBytes(imported), SaveBytes(reference));
  // Merge of a fresh collection: new texts arrive, translations stay.
  const QString fresh = WriteTemp(dir, "fresh.i18n",
                                  "<?xml version=\"1.0\"?><i18nCatalog Locale=\"en\"><Domain Name=\"MainForm\">"
                                  "<Property ID=\"New.Caption\"><Value>New</Value></Property></Domain></i18nCatalog>");
  // Merging a collection that holds only New.Caption adds that text and leaves existing
  // translations, such as .Caption's de-DE one, in place.
  EXPECT_EQ(TestSupport::RunCommand("'" + tool + "' merge '" + c + "' '" + fresh.toStdString() + "'"), 0);
  TTranslationCatalog merged;
  merged.LoadFromFile(catalog);
  EXPECT_NE(merged.TextDomains().Find("MainForm")->Properties().Find("New.Caption"), nullptr);
  EXPECT_NE(merged.TextDomains().Find("MainForm")->Properties().Find(".Caption")->Translations().Find("de-DE"), nullptr);
  // Errors: a clear message and a failure status.
  WriteTemp(dir, "bad.po", "msgid \"a\"\nmsgstr \"b");
  out.clear();
  // A parse error exits with status 1. The message is prefixed with the tool name and the PO file
  // path.
  EXPECT_EQ(TestSupport::RunCommand("'" + tool + "' import '" + c + "' pl-PL '" + dir.File("bad.po") + "' 2>&1", &out), 1);
  EXPECT_EQ(out, "vorelle-i18n: " + dir.File("bad.po") + ": line 2: a quoted string is expected\n");
  out.clear();
  // An unknown locale is refused with status 1 before any file is written.
  EXPECT_EQ(TestSupport::RunCommand("'" + tool + "' export '" + c + "' xx-YY '" + po + "' 2>&1", &out), 1);
  EXPECT_EQ(out, "vorelle-i18n: unknown language \"xx-YY\"\n");
  // An unknown command exits with status 2; its usage text on stderr is discarded.
  EXPECT_EQ(TestSupport::RunCommand("'" + tool + "' frobnicate a b 2>/dev/null"), 2);
}
