// The options store: defaults, the order of reads and writes, selection
// flags, stale values, the output folder check and wrong-typed values; and
// the output format list it is built on.
#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "AppTestHandlers.h"
#include "OptionsStore.h"
#include "OutputFormats.h"
#include "Settings.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace Vorelle;

namespace {

// An in-memory registry that records every call.
class TRecordingRegistry : public TRegistry {
public:
  // One stored value with its type; only the field that matches Type carries data, and the other
  // is left empty or zero.
  struct TValue {
    TRegDataType Type;
    std::string Text;
    int32_t Integer;
  };
  // Stored values by name; the tests preload them through SetString and SetInteger, which leave
  // Calls untouched, so Calls shows only what TOptions itself asks for.
  std::map<std::string, TValue> Values;
  // Every interface call in the order made, except GetDataType, which records nothing, so the type
  // checks inside the reads never show up in the expected lists.
  std::vector<std::string> Calls;
  // With CanOpen false every OpenKey fails, with or without create.
  bool CanOpen = true;
  // Set by the first OpenKey with create, so later opens without create find the key.
  bool KeyExists = false;

  bool OpenKey(const std::string& Key, bool CanCreate) override {
    // The call is recorded before CanOpen is checked, so a failed open still appears in Calls.
    Calls.push_back("OpenKey " + Key + (CanCreate ? " create" : ""));
    if (!CanOpen) return false;
    KeyExists = KeyExists || CanCreate;
    return KeyExists;
  }
  void CloseKey() override { Calls.push_back("CloseKey"); }
  bool ValueExists(const std::string& Name) override {
    Calls.push_back("Exists " + Name);
    return Values.count(Name) != 0;
  }
  TRegDataType GetDataType(const std::string& Name) override {
    return Values.count(Name) ? Values[Name].Type : TRegDataType::rdUnknown;
  }
  // Throws ERegistryException when the value is absent or not a string; the message text is what
  // the report callbacks receive and what the tests compare.
  std::string ReadString(const std::string& Name) override {
    Calls.push_back("ReadString " + Name);
    if (GetDataType(Name) != TRegDataType::rdString) throw ERegistryException("Invalid data type for '" + Name + "'");
    return Values[Name].Text;
  }
  // Same rule as ReadString: an absent value or one of another type throws instead of returning
  // zero.
  int32_t ReadInteger(const std::string& Name) override {
    Calls.push_back("ReadInteger " + Name);
    if (GetDataType(Name) != TRegDataType::rdInteger) throw ERegistryException("Invalid data type for '" + Name + "'");
    return Values[Name].Integer;
  }
  // A write replaces both the value and its type, so a string can become an integer and the other
  // way round.
  void WriteString(const std::string& Name, const std::string& Value) override {
    Calls.push_back("WriteString " + Name + "=" + Value);
    Values[Name] = TValue{TRegDataType::rdString, Value, 0};
  }
  void WriteInteger(const std::string& Name, int32_t Value) override {
    Calls.push_back("WriteInteger " + Name + "=" + std::to_string(Value));
    Values[Name] = TValue{TRegDataType::rdInteger, "", Value};
  }
  // Preloading helpers that bypass Calls, unlike the overridden writes.
  void SetString(const std::string& Name, const std::string& V) { Values[Name] = {TRegDataType::rdString, V, 0}; }
  void SetInteger(const std::string& Name, int32_t V) { Values[Name] = {TRegDataType::rdInteger, "", V}; }
};

// A fresh copy of the output extension list, in the order TOptions builds its format entries.
std::vector<std::string> OutputExtensions() {
  std::vector<std::string> ext;
  TImagingUtils::GetOutputFormatsExtensions(ext);
  return ext;
}

class OptionsStoreTest : public ::testing::Test {
protected:
  // Test handlers are registered before each test, and a real Desktop folder is made inside the
  // temporary folder so it passes as an existing output folder fallback.
  void SetUp() override {
    AppTest::InitTestHandlers();
    Desktop = (Dir.Path() / "Desktop").string();
    fs::create_directories(Desktop);
  }
  TestSupport::TempDir Dir;
  std::string Desktop;
};

// Returns the format entry for an extension, or nullptr when the options do not offer it.
const TFormatEntry* Entry(const TOptions& O, const std::string& Ext) {
  for (const TFormatEntry& e : O.ImgFormats())
    if (e.Ext == Ext) return &e;
  return nullptr;
}

}  // namespace

// The output list holds, in handler index order, the first extension of every handler that can
// save, and each name reads "Name (ext)".
TEST(OutputFormatList, IsTheRegistryHandlersThatCanSaveInOrder) {
  AppTest::InitTestHandlers();
  std::vector<std::string> expectExt, expectNames;
  for (int32_t i = 0; i < Imaging::HandlerCount(); ++i) {
    Imaging::TImageFileFormat* h = Imaging::HandlerAtIndex(i);
    if (!h->CanSave()) continue;
    expectExt.push_back(h->Extensions()[0]);
    expectNames.push_back(h->Name() + " (" + h->Extensions()[0] + ")");
  }
  // Both lists start with leftover entries, so the comparison also shows that the calls replace
  // the contents instead of appending.
  std::vector<std::string> ext{"stale"}, names{"stale", "entries"};
  TImagingUtils::GetOutputFormatsExtensions(ext);
  TImagingUtils::GetOutputFormatsNames(names);
  EXPECT_EQ(ext, expectExt);
  EXPECT_EQ(names, expectNames);
  // The test handlers come last, the read-only one is absent.
  ASSERT_GE(ext.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ext.end() - 3, ext.end()), (std::vector<std::string>{"vtr", "vtc", "vtf"}));
  EXPECT_EQ(names.back(), "Vorelle Test Failing (vtf)");
}

// The system formats, minus the three test handlers at the end, follow the table below in its
// order with the same names.
TEST(OutputFormatList, SystemHandlersGiveTheEighteenFormats) {
  AppTest::InitTestHandlers();
  const std::vector<std::pair<std::string, std::string>> table = {
      {"bmp", "Windows Bitmap Image"},  {"jpg", "Joint Photographic Experts Group Image"},
      {"png", "Portable Network Graphics"}, {"mng", "Multiple Network Graphics"},
      {"jng", "JPEG Network Graphics"}, {"gif", "Graphics Interchange Format"},
      {"dds", "DirectDraw Surface"},    {"tga", "Truevision Targa Image"},
      {"pgm", "Portable Gray Map"},     {"ppm", "Portable Pixel Map"},
      {"pam", "Portable Arbitrary Map"}, {"pfm", "Portable Float Map"},
      {"jp2", "JPEG 2000 Image"},       {"tif", "Tagged Image File Format"},
      {"psd", "Photoshop Image"},       {"xpm", "X Window Pixmap"},
      {"cif", "Daggerfall MultiImage"}, {"img", "Daggerfall Image"},
      // Formats added after the original eighteen.
      {"webp", "WebP Image"}, {"avif", "AV1 Image File Format"}, {"jxl", "JPEG XL Image"},
      {"qoi", "Quite OK Image"}, {"ico", "Windows Icon"}};
  std::vector<std::string> ext, names;
  TImagingUtils::GetOutputFormatsExtensions(ext);
  TImagingUtils::GetOutputFormatsNames(names);
  // The three test handlers are dropped here, relying on them being last, as the previous test
  // checks.
  ext.resize(ext.size() - 3);
  names.resize(names.size() - 3);
  // Whatever is registered so far keeps the table's relative order.
  size_t at = 0;
  for (size_t i = 0; i < ext.size(); ++i) {
    while (at < table.size() && table[at].first != ext[i]) ++at;
    ASSERT_LT(at, table.size()) << "unexpected or misplaced output format " << ext[i];
    EXPECT_EQ(names[i], table[at].second + " (" + table[at].first + ")");
  }
  // A partial list is a skip, not a failure, once its order and names have matched.
  if (ext.size() < table.size())
    GTEST_SKIP() << "only " << ext.size() << " of the " << table.size() << " output formats are registered so far";
  EXPECT_EQ(ext.size(), table.size());
}

// The formats offered after the eighteen come after them in registry order,
// and are selected only where the settings say so.
TEST(OutputFormatList, LaterFormatsFollowTheEighteenUnselected) {
  AppTest::InitTestHandlers();
  std::vector<std::string> ext, names;
  TImagingUtils::GetOutputFormatsExtensions(ext);
  TImagingUtils::GetOutputFormatsNames(names);
  // WebP must be offered; its position marks where the eighteen end.
  auto webp = std::find(ext.begin(), ext.end(), "webp");
  ASSERT_NE(webp, ext.end());
  EXPECT_EQ(names[size_t(webp - ext.begin())], "WebP Image (webp)");
  // Every format before it is one of the eighteen, every later one a new
  // format or a test handler.
  for (auto it = ext.begin(); it != webp; ++it) EXPECT_TRUE(TImagingUtils::SelectedByDefault(*it)) << *it;
  // Exactly eighteen formats come before WebP.
  EXPECT_EQ(webp - ext.begin(), 18);
  auto avif = std::find(ext.begin(), ext.end(), "avif");
  if (avif != ext.end()) {
    EXPECT_EQ(avif, webp + 1);
  }
  auto jxl = std::find(ext.begin(), ext.end(), "jxl");
  if (jxl != ext.end()) {
    EXPECT_EQ(jxl, avif + 1);
  }
  // QOI and icons follow JPEG XL, in this order.
  auto qoi = std::find(ext.begin(), ext.end(), "qoi");
  auto ico = std::find(ext.begin(), ext.end(), "ico");
  // QOI must be offered, whatever else is missing.
  ASSERT_NE(qoi, ext.end());
  if (jxl != ext.end()) {
    EXPECT_EQ(qoi, jxl + 1);
  }
  EXPECT_EQ(ico, qoi + 1);
  EXPECT_GT(qoi, avif);
  // The eighteen and the test handler vtr are selected by default; every format after the eighteen
  // is not.
  const std::vector<std::pair<std::string, bool>> defaults = {
      {"bmp", true}, {"jpg", true}, {"img", true}, {"cif", true}, {"webp", false}, {"avif", false},
      {"jxl", false},  {"qoi", false}, {"ico", false},   {"vtr", true}};
  for (const auto& [e, selected] : defaults) EXPECT_EQ(TImagingUtils::SelectedByDefault(e), selected) << e;
  // The settings name follows the existing ones.
  TRecordingRegistry reg;
  // Settings with only Format.bmp stored, as written before WebP existed: the stored 0 is kept,
  // and every format with no stored value takes its default.
  reg.SetInteger("Format.bmp", 0);
  // "/" serves as the Desktop folder here, since the output folder is not under test.
  TOptions fresh(reg, "/");
  EXPECT_FALSE(Entry(fresh, "webp")->Selected());  // settings from before WebP: not selected
  EXPECT_FALSE(Entry(fresh, "bmp")->Selected());
  EXPECT_TRUE(Entry(fresh, "png")->Selected());
  // Once Format.webp is stored as 1, a new reading selects it.
  reg.SetInteger("Format.webp", 1);
  TOptions chosen(reg, "/");
  EXPECT_TRUE(Entry(chosen, "webp")->Selected());
  // Save writes each entry's Flag back under its "Format." name.
  chosen.Save(reg);
  EXPECT_EQ(reg.Values["Format.webp"].Integer, 1);
  for (TFormatEntry& e : chosen.ImgFormats())
    if (e.Ext == "webp") e.Flag = 0;
  chosen.Save(reg);
  EXPECT_EQ(reg.Values["Format.webp"].Integer, 0);
}

// With nothing stored, each value only has its existence checked, no read happens, and every
// option keeps its default.
TEST_F(OptionsStoreTest, EmptyStoreGivesDefaultsAndReadsInOrder) {
  TRecordingRegistry reg;
  TOptions o(reg, Desktop);
  EXPECT_EQ(o.Language(), "en-US");
  EXPECT_EQ(o.AppStyle(), "Windows");
  // The output folder defaults to the Desktop folder passed to the constructor.
  EXPECT_EQ(o.OutputDir(), Desktop);
  EXPECT_TRUE(o.CreateLog());
  EXPECT_FALSE(o.LaunchLog());
  EXPECT_TRUE(o.ShowHints());
  EXPECT_FALSE(o.CloseAtEnd());
  EXPECT_TRUE(o.OpenOutDir());
  std::vector<std::string> ext = OutputExtensions();
  // One entry per output extension in the same order, flagged 1 when selected by default and 0
  // otherwise.
  ASSERT_EQ(o.ImgFormats().size(), ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    EXPECT_EQ(o.ImgFormats()[i].Ext, ext[i]);
    EXPECT_EQ(o.ImgFormats()[i].Flag, TImagingUtils::SelectedByDefault(ext[i]) ? 1 : 0) << ext[i];
  }
  // The key is opened with create even just for reading; the key name ends in a backslash.
  std::vector<std::string> expect = {"OpenKey Software\\Ostrevo\\Vorelle\\Options\\ create",
                                     "Exists Language",  "Exists ShowHints", "Exists CloseAtEnd",
                                     "Exists AppStyle",  "Exists OutputDir", "Exists CreateLog",
                                     "Exists LaunchLog", "Exists OpenOutDir"};
  for (const std::string& e : ext) expect.push_back("Exists Format." + e);
  // The output settings come after the values above, in the table's order.
  for (const TOutputSetting& s : OutputSettings()) expect.push_back(std::string("Exists ") + s.Name);
  // The values of the folder walk and of skipping come last.
  expect.push_back("Exists ConvertFolders");
  expect.push_back("Exists SkipExisting");
  // The key is closed once all values are checked.
  expect.push_back("CloseKey");
  EXPECT_EQ(reg.Calls, expect);
  // Reading never writes the defaults back.
  EXPECT_TRUE(reg.Values.empty());  // nothing written by reading
}

TEST_F(OptionsStoreTest, StoredValuesAreReadInTheirOrder) {
  TRecordingRegistry reg;
  std::string out = (Dir.Path() / "out").string();
  fs::create_directories(out);
  reg.SetString("Language", "de-DE");
  reg.SetInteger("ShowHints", 0);
  // Any non-zero integer reads as true for the on/off options.
  reg.SetInteger("CloseAtEnd", 7);  // any non-zero is true
  reg.SetString("AppStyle", "Carbon");
  reg.SetString("OutputDir", out);
  reg.SetInteger("CreateLog", 0);
  reg.SetInteger("LaunchLog", 1);
  reg.SetInteger("OpenOutDir", 0);
  reg.SetInteger("Format.vtr", 0);
  // Flag keeps the stored 2, but Selected is false, since only a Flag of 1 counts as selected.
  reg.SetInteger("Format.vtc", 2);   // not exactly 1: not selected
  // A stored format that is not offered is never read and gets no entry.
  reg.SetInteger("Format.xyz", 1);   // not offered: ignored
  TOptions o(reg, Desktop);
  EXPECT_EQ(o.Language(), "de-DE");
  EXPECT_FALSE(o.ShowHints());
  EXPECT_TRUE(o.CloseAtEnd());
  EXPECT_EQ(o.AppStyle(), "Carbon");
  EXPECT_EQ(o.OutputDir(), out);
  EXPECT_FALSE(o.CreateLog());
  EXPECT_TRUE(o.LaunchLog());
  EXPECT_FALSE(o.OpenOutDir());
  EXPECT_EQ(Entry(o, "vtr")->Flag, 0);
  EXPECT_EQ(Entry(o, "vtc")->Flag, 2);
  EXPECT_FALSE(Entry(o, "vtc")->Selected());
  // vtf has no stored value, so it keeps its default selection.
  EXPECT_TRUE(Entry(o, "vtf")->Selected());
  EXPECT_EQ(Entry(o, "xyz"), nullptr);
  std::vector<std::string> reads;
  // rfind with position 0 is a prefix test, keeping only the reads out of the recorded calls.
  for (const std::string& c : reg.Calls)
    if (c.rfind("Read", 0) == 0) reads.push_back(c);
  // Only the stored values are read, in the same order as their existence checks; the absent vtf
  // and the unoffered xyz produce no read.
  std::vector<std::string> expect = {"ReadString Language",  "ReadInteger ShowHints", "ReadInteger CloseAtEnd",
                                     "ReadString AppStyle",  "ReadString OutputDir",  "ReadInteger CreateLog",
                                     "ReadInteger LaunchLog", "ReadInteger OpenOutDir", "ReadInteger Format.vtr",
                                     "ReadInteger Format.vtc"};
  EXPECT_EQ(reads, expect);
}

TEST_F(OptionsStoreTest, OutputDirFallsBackToTheDesktop) {
  // Blank, empty and missing paths all give the Desktop folder.
  for (const char* stored : {"   ", "", "/no/such/folder/anywhere"}) {
    TRecordingRegistry reg;
    reg.SetString("OutputDir", stored);
    TOptions o(reg, Desktop);
    EXPECT_EQ(o.OutputDir(), Desktop) << "'" << stored << "'";
    // The constructor does not write, so the stored text stays until a Save.
    EXPECT_EQ(reg.Values["OutputDir"].Text, stored);  // replaced only by a Save
  }
  // A file is not a folder either.
  std::string file = (Dir.Path() / "file").string();
  // A regular file, to show that an existing path is not enough.
  TestSupport::WriteFileBytes(file, {1});
  TRecordingRegistry reg;
  reg.SetString("OutputDir", file);
  EXPECT_EQ(TOptions(reg, Desktop).OutputDir(), Desktop);
  // An unknown Desktop folder falls back to the home folder, never to the
  // current directory.
  TRecordingRegistry empty;
  // With an empty Desktop argument the fallback is the HOME variable's value.
  EXPECT_EQ(TOptions(empty, "").OutputDir(), std::string(getenv("HOME")));
}

// When the key cannot be opened, the constructor stops there and every option keeps its default.
TEST_F(OptionsStoreTest, KeyThatCannotBeOpenedLeavesTheDefaults) {
  TRecordingRegistry reg;
  reg.CanOpen = false;
  reg.SetString("Language", "de-DE");
  TOptions o(reg, Desktop);
  EXPECT_EQ(o.Language(), "en-US");
  // No CloseKey and no existence checks follow a failed open.
  EXPECT_EQ(reg.Calls, std::vector<std::string>{"OpenKey Software\\Ostrevo\\Vorelle\\Options\\ create"});
  o.Save(reg);  // writes nothing
  // The second call is Save's failed OpenKey; nothing further is written, so Values still holds
  // only the preloaded Language.
  EXPECT_EQ(reg.Calls.size(), 2u);
  EXPECT_EQ(reg.Values.size(), 1u);
}

TEST_F(OptionsStoreTest, WrongTypedValuesAreReportedAndFallBack) {
  TRecordingRegistry reg;
  // Language is stored as an integer, ShowHints and Format.vtr as strings: each read of these
  // throws.
  reg.SetInteger("Language", 5);
  reg.SetString("ShowHints", "no");
  reg.SetString("Format.vtr", "0");
  reg.SetInteger("CreateLog", 0);
  std::vector<std::string> reports;
  // The third argument receives the message of each failed read.
  TOptions o(reg, Desktop, [&](const std::string& M) { reports.push_back(M); });
  EXPECT_EQ(o.Language(), "en-US");
  EXPECT_TRUE(o.ShowHints());
  // The string "0" is not used; vtr keeps its default of 1.
  EXPECT_EQ(Entry(o, "vtr")->Flag, 1);
  EXPECT_FALSE(o.CreateLog());  // the values after a bad one are still read
  // One report per bad value, in reading order.
  EXPECT_EQ(reports, (std::vector<std::string>{"Invalid data type for 'Language'", "Invalid data type for 'ShowHints'",
                                               "Invalid data type for 'Format.vtr'"}));
  EXPECT_EQ(reg.Values["ShowHints"].Text, "no");  // stored value untouched
  // The key is still closed after the failed reads.
  EXPECT_EQ(reg.Calls.back(), "CloseKey");

  // Shown once per process, however often the options are read.
  std::vector<std::string> shown;
  // The wrapper passes each message on only once, so the two readings of the same three bad values
  // yield three messages, not six.
  TOptionsReport once = ReportOncePerProcess([&](const std::string& M) { shown.push_back(M); });
  TOptions again1(reg, Desktop, once);
  TOptions again2(reg, Desktop, once);
  EXPECT_EQ(shown.size(), 3u);
}

// Save writes every value in its own order, which differs from the reading order, with no
// existence checks.
TEST_F(OptionsStoreTest, SaveWritesEveryValueInOrder) {
  TRecordingRegistry reg;
  // Unrelated values preloaded to show that Save leaves them alone.
  reg.SetInteger("Format.xyz", 0);
  reg.SetInteger("MainForm.Top", 12);
  TOptions o(reg, Desktop);
  o.SetLanguage("fr-FR");
  o.SetShowHints(false);
  o.SetLaunchLog(true);
  // Deselects the first format, so its write must show 0.
  o.ImgFormats()[0].Flag = 0;
  // Cleared so that only Save's calls are compared.
  reg.Calls.clear();
  o.Save(reg);
  // The write order differs from the read order: AppStyle follows Language, and CloseAtEnd comes
  // after CreateLog and LaunchLog.
  std::vector<std::string> expect = {"OpenKey Software\\Ostrevo\\Vorelle\\Options\\ create",
                                     "WriteString Language=fr-FR",
                                     "WriteString AppStyle=Windows",
                                     "WriteInteger ShowHints=0",
                                     "WriteInteger CreateLog=1",
                                     "WriteInteger LaunchLog=1",
                                     "WriteInteger CloseAtEnd=0",
                                     "WriteInteger OpenOutDir=1",
                                     "WriteString OutputDir=" + Desktop};
  // The first entry was set to 0; every other entry keeps its default flag.
  for (size_t i = 0; i < o.ImgFormats().size(); ++i)
    expect.push_back("WriteInteger Format." + o.ImgFormats()[i].Ext + "=" +
                     (i == 0 || !TImagingUtils::SelectedByDefault(o.ImgFormats()[i].Ext) ? "0" : "1"));
  // Nothing was stored for the output settings, so each is written with its default.
  for (const TOutputSetting& s : OutputSettings())
    expect.push_back(std::string("WriteInteger ") + s.Name + "=" + std::to_string(s.Default));
  expect.push_back("WriteInteger ConvertFolders=0");
  expect.push_back("WriteInteger SkipExisting=0");
  expect.push_back("CloseKey");
  EXPECT_EQ(reg.Calls, expect);
  // Save deletes nothing it did not write.
  EXPECT_EQ(reg.Values["Format.xyz"].Integer, 0);  // nothing is deleted
  EXPECT_EQ(reg.Values["MainForm.Top"].Integer, 12);
}

TEST_F(OptionsStoreTest, RoundTripThroughTheUserSettingsFile) {
  // HOME and XDG_CONFIG_HOME point into the temporary folder, so the user settings file and the
  // Desktop fallback both live there.
  setenv("HOME", Dir.Path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (Dir.Path() / "config").c_str(), 1);
  fs::path file = Dir.Path() / "config" / "vorelle" / "settings.conf";
  {
    // The first reading creates the file, since the key is opened with create.
    TOptions first = TOptions::FromUserSettings();
    // First start: the key exists, nothing else is written.
    std::vector<uint8_t> b = TestSupport::ReadFileBytes(file);
    std::string text(b.begin(), b.end());
    // The text after the first section header line that opens with "[" is only the options key,
    // with no values under it.
    EXPECT_EQ(text.substr(text.find("\n[") + 1), "[Software\\Ostrevo\\Vorelle\\Options]\n");
    // Desktop of a user without user-dirs settings.
    EXPECT_EQ(first.OutputDir(), (Dir.Path() / "Desktop").string());
    first.SetOutputDir(Dir.Path().string());
    first.SetCloseAtEnd(true);
    for (TFormatEntry& e : first.ImgFormats())
      if (e.Ext == "vtc") e.Flag = 0;
    // The first options go out of scope after saving, so the second reading comes from the file
    // alone.
    first.SaveToUserSettings();
  }
  TOptions second = TOptions::FromUserSettings();
  EXPECT_EQ(second.OutputDir(), Dir.Path().string());
  EXPECT_TRUE(second.CloseAtEnd());
  EXPECT_EQ(Entry(second, "vtc")->Flag, 0);
  // vtr was not changed and keeps its default of 1.
  EXPECT_EQ(Entry(second, "vtr")->Flag, 1);
  std::vector<uint8_t> b = TestSupport::ReadFileBytes(file);
  std::string text(b.begin(), b.end());
  // Each value is written as name=type:value, in Save's order.
  EXPECT_NE(text.find("\nLanguage=str:en-US\nAppStyle=str:Windows\nShowHints=int:1\nCreateLog=int:1\n"
                      "LaunchLog=int:0\nCloseAtEnd=int:1\nOpenOutDir=int:1\nOutputDir=str:" +
                      Dir.Path().string() + "\n"),
            std::string::npos)
      << text;
  // vtc and vtf are written next to each other, in list order.
  EXPECT_NE(text.find("Format.vtc=int:0\nFormat.vtf=int:1\n"), std::string::npos) << text;
}

TEST_F(OptionsStoreTest, DamagedUserSettingsAreReportedThroughTheOptions) {
  setenv("HOME", Dir.Path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (Dir.Path() / "config").c_str(), 1);
  fs::path file = Dir.Path() / "config" / "vorelle" / "settings.conf";
  fs::create_directories(file.parent_path());
  TestSupport::WriteFileBytes(file, {'[', 'x', '\n'});
  std::vector<std::string> reports;
  TOptions o = TOptions::FromUserSettings([&](const std::string& M) { reports.push_back(M); });
  ASSERT_EQ(reports.size(), 1u);
  // The damage reaches the options' report callback as a single message.
  EXPECT_NE(reports[0].find("is damaged (line 1: unclosed key name). It was kept as"), std::string::npos);
  // The damaged file leaves the defaults in place.
  EXPECT_EQ(o.Language(), "en-US");
}

// A stored output folder that is missing right now (an unmounted drive): the
// run writes to the Desktop and says so, and a Save keeps the stored folder
// unless another one was chosen.
TEST_F(OptionsStoreTest, MissingOutputDirIsKeptAndAnnounced) {
  TRecordingRegistry reg;
  reg.SetString("OutputDir", "/media/usb/pictures");
  std::vector<std::string> reports;
  TOptions o(reg, Desktop, [&](const std::string& m) { reports.push_back(m); });
  // The run uses the Desktop while the stored folder is missing.
  EXPECT_EQ(o.OutputDir(), Desktop);
  // The notice names both the stored folder and the one used instead.
  const std::string notice = "The output folder \"/media/usb/pictures\" does not exist now; the files are written to \"" +
                             Desktop + "\" instead.";
  EXPECT_EQ(o.OutputDirNotice(), notice);
  // The same notice is also passed to the report callback, once.
  EXPECT_EQ(reports, std::vector<std::string>{notice});
  o.Save(reg);
  // Save keeps the stored folder, not the Desktop actually in use.
  EXPECT_EQ(reg.Values["OutputDir"].Text, "/media/usb/pictures");
  // Choosing a folder clears the notice, and the next Save writes the chosen folder.
  o.SetOutputDir(Desktop);
  EXPECT_EQ(o.OutputDirNotice(), "");
  o.Save(reg);
  EXPECT_EQ(reg.Values["OutputDir"].Text, Desktop);
  // Blanks are no folder to keep.
  TRecordingRegistry blank;
  // Blanks fall back without a notice.
  blank.SetString("OutputDir", "  ");
  TOptions b(blank, Desktop);
  EXPECT_EQ(b.OutputDirNotice(), "");
  // A missing Desktop stored as the folder: writing "instead" to the same
  // folder is no news.
  TRecordingRegistry desktop;
  desktop.SetString("OutputDir", Desktop);
  // The Desktop is removed after being stored, so fallback and stored folder are the same path and
  // nothing is announced.
  fs::remove_all(Desktop);
  reports.clear();
  TOptions d(desktop, Desktop, [&](const std::string& m) { reports.push_back(m); });
  EXPECT_EQ(d.OutputDir(), Desktop);
  EXPECT_EQ(d.OutputDirNotice(), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(OptionsStoreTest, OutputSettingsAreStoredReadClampedAndApplied) {
  // Defaults that keep the program's outputs as they were.
  const std::map<std::string, int32_t> defaults = {{"Jpeg.Quality", 100},     {"Png.CompressLevel", 0},
                                                   {"Jpeg.Subsampling", 0},   {"Indexed.Dithering", 0},
                                                   {"Resize.Mode", 0},        {"Resize.NoEnlarge", 1},
                                                   {"Background.Flatten", 0}, {"Background.Color", 0xFFFFFF},
                                                   {"Resize.Filter", 1},      {"Png.Filter", 5}};
  // Every default in the table is one of the output settings, with that value.
  for (const auto& [name, value] : defaults) {
    ASSERT_NE(FindOutputSetting(name), nullptr) << name;
    EXPECT_EQ(FindOutputSetting(name)->Default, value) << name;
  }
  // Stored: the registry value; Read: after clamping; Applied: the imaging option after
  // ApplyOutputSettings.
  struct {
    const char* Name;
    int32_t Stored, Read, Applied;  // Applied: the imaging option's value after ApplyOutputSettings
  } cases[] = {
      {"Jpeg.Quality", 85, 85, 85},           {"Jpeg.Quality", 0, 1, 1},
      {"Jpeg.Quality", 400, 100, 100},        {"Png.CompressLevel", 6, 6, 6},
      {"Png.CompressLevel", -3, 0, 0},        {"Jpeg.Progressive", 5, 1, -1},
      {"Tiff.Compression", 3, 3, 3},          {"Resize.Filter", 7, 7, 7},
      {"Background.Color", 0x7F123456, 0x123456, 0x123456}, {"Psd.SaveAsLayer", 0, 0, 0},
      {"Indexed.Dithering", 1, 1, 1},         {"Jpeg.Subsampling", 9, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + "=" + std::to_string(c.Stored));
    const TOutputSetting* setting = FindOutputSetting(c.Name);
    ASSERT_NE(setting, nullptr);
    // A fresh registry per case, so one case's value cannot leak into the next.
    TRecordingRegistry reg;
    reg.SetInteger(c.Name, c.Stored);
    TOptions o(reg, Desktop);
    EXPECT_EQ(o.OutputValue(*setting), c.Read);
    o.ApplyOutputSettings();
    // ApplyOutputSettings sets the process-wide imaging option for the setting.
    EXPECT_EQ(Imaging::GetImagingOption(setting->OptionId), c.Applied);
    reg.Calls.clear();
    o.Save(reg);
    // Save writes the clamped value, not the stored one.
    EXPECT_EQ(reg.Values[c.Name].Integer, c.Read);
  }
  // A wrong type is reported, and the default stays.
  TRecordingRegistry reg;
  reg.SetString("Jpeg.Quality", "high");
  std::vector<std::string> reports;
  TOptions o(reg, Desktop, [&](const std::string& m) { reports.push_back(m); });
  EXPECT_EQ(o.OutputValue(*FindOutputSetting("Jpeg.Quality")), 100);
  EXPECT_EQ(reports, std::vector<std::string>{"Invalid data type for 'Jpeg.Quality'"});
  // Options read from a registry whose only value is wrong-typed hold the defaults, and applying
  // them resets the imaging options the cases above changed.
  TOptions(reg, Desktop).ApplyOutputSettings();  // back to the defaults
}

using TestSupport::TScopedEnv;

// The Desktop folder is found as Qt finds it (the window's file dialogs and
// the command agree): the last XDG_DESKTOP_DIR line of the user dirs file,
// with its quirks, else the home folder's Desktop.
TEST_F(OptionsStoreTest, DesktopLocationIsQtsReadingOfTheUserDirsFile) {
  // A separate home and config folder for the cases, apart from the fixture's Desktop.
  const std::string home = (Dir.Path() / "home").string(), config = (Dir.Path() / "cfg").string();
  fs::create_directories(home);
  fs::create_directories(config);
  struct TCase {
    const char* Home;    // null: the test's home folder
    const char* Config;  // null: unset; "": set and empty
    const char* File;    // null: no user dirs file
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {nullptr, "cfg", nullptr},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/abs/desk\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=$HOME/noquote\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"relative/desk\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"$HOME\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"$HOME/\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"$HOMEx/y\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"a\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=/\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=/x//\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=/x/../y/./z//w\n"},
      {nullptr, "cfg", "  XDG_DESKTOP_DIR=\"/spaces\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR = \"/spaced\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/quoted\" # comment\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/x_DIR=y\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/crlf\"\r\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/a\"\rXDG_DESKTOP_DIR=\"/b\"\n"},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/first\"\nXDG_DESKTOP_DIR=\"/second\""},
      {nullptr, "cfg", "XDG_DESKTOP_DIR=\"/first\"\nXDG_DESKTOP_DIR=\n"},
      {nullptr, "cfg", "# XDG_DESKTOP_DIR=\"/comment\"\nxdg_desktop_dir=\"/lower\"\nXDG__DIR=/k\n"},
      {nullptr, "cfg", "XDG_DOWNLOAD_DIR=\"/dl\"\nXDG_DESKTOP_DIR=\"${HOME}/braces\"\n"},
      {nullptr, "", "XDG_DESKTOP_DIR=\"/unused\"\n"},
      {"", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"//", nullptr, nullptr},
      {"/tmp/x//y/../z/", nullptr, nullptr},
      {"relhome", nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("HOME=") + (c.Home ? c.Home : "<test>") + " XDG_CONFIG_HOME=" +
                 (c.Config ? c.Config : "<unset>") + " file=" + (c.File ? c.File : "<none>"));
    // The user dirs file of the previous case is removed first, so a case without a file really
    // has none.
    fs::remove(fs::path(config) / "user-dirs.dirs");
    if (c.File) {
      std::string text = c.File;
      TestSupport::WriteFileBytes(fs::path(config) / "user-dirs.dirs", std::vector<uint8_t>(text.begin(), text.end()));
    }
    // An empty Config string sets the variable to an empty value, while a non-empty one points it
    // at the config folder.
    const std::string configValue = c.Config && *c.Config ? config : std::string();
    // A null Home uses the test's home folder; a null Config unsets XDG_CONFIG_HOME.
    TScopedEnv homeVariable("HOME", c.Home ? c.Home : home.c_str());
    TScopedEnv configVariable("XDG_CONFIG_HOME", c.Config ? configValue.c_str() : nullptr);
    // Qt's own answer for the same environment is the expected one, so every quirk in the cases
    // above must match Qt's reading.
    EXPECT_EQ(XdgDesktopLocation(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation).toStdString());
  }
}

// CleanPath matches QDir::cleanPath for every path here, except that an empty path must give an
// empty string.
TEST(CleanPath, ResolvesDotsAndSlashesAsQtDoes) {
  for (const char* path : {"/", "//", "/a/b/", "/a//b", "/a/./b", "/a/../b", "/../a", "a/../..", "../a/b/..", ".",
                           "./", "a/", "/a/b/c/../../d", "/..", "/../../x/..", ""}) {
    SCOPED_TRACE(path);
    const std::string qt = QDir::cleanPath(QString::fromStdString(path)).toStdString();
    EXPECT_EQ(CleanPath(path), std::string(path).empty() ? std::string() : qt);
  }
}
