// Runs over folders, resumed runs and runs that share an output folder: the
// walk's order and tree, skipped outputs, the log's own name while another
// run holds one, streamed runs and what the host is told of every output.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "AppTestHandlers.h"
#include "ConversionJob.h"
#include "Settings.h"
#include "TestSupport.h"
#include "Translator.h"

namespace fs = std::filesystem;
using namespace Vorelle;

namespace {

std::string ReadText(const fs::path& Path) {
  std::vector<uint8_t> b = TestSupport::ReadFileBytes(Path);
  return std::string(b.begin(), b.end());
}

void WriteBytes(const fs::path& Path, const std::vector<uint8_t>& Bytes) {
  fs::create_directories(Path.parent_path());
  TestSupport::WriteFileBytes(Path, Bytes);
}

// Every entry below Folder, relative, sorted; folders end with "/".
std::vector<std::string> Tree(const fs::path& Folder) {
  std::vector<std::string> names;
  if (!fs::exists(Folder)) return names;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    names.push_back(fs::relative(e.path(), Folder).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of a log file (CR LF ended).
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = Text.find("\r\n", at)) != std::string::npos; at = end + 2) lines.push_back(Text.substr(at, end - at));
  EXPECT_EQ(at, Text.size()) << "the log does not end with CR LF";
  return lines;
}

class THost : public IConversionHost {
public:
  std::string OutputDir, SettingsFile;
  std::function<void(TOptions&)> Configure;
  std::vector<int32_t> Maxima;  // of the files bar, in order
  std::vector<TRunReport> Reports;
  std::function<void()> OnPump;
  std::unique_ptr<TOptions> CreateRunOptions() override {
    TSettingsFile settings(SettingsFile);
    auto o = std::make_unique<TOptions>(settings, OutputDir);
    for (TFormatEntry& e : o->ImgFormats()) e.Flag = (e.Ext == "vtr" || e.Ext == "vtc") ? 1 : 0;
    if (Configure) Configure(*o);
    return o;
  }
  void SetCursor(TCursorShape) override {}
  void AcceptDrops(bool) override {}
  void BringToFront() override {}
  void ShowRunning(bool) override {}
  void SetProgressMax(TProgressBar B, int32_t M) override {
    if (B == TProgressBar::pbImages) Maxima.push_back(M);
  }
  void SetProgressStep(TProgressBar, int32_t) override {}
  void StepProgress(TProgressBar) override {}
  void SetProgressPosition(TProgressBar, int32_t) override {}
  void ProcessMessages() override {
    if (OnPump) OnPump();
  }
  void ShellOpen(const std::string&) override {}
  void Inform(const std::string&) override {}
  void CloseWindow() override {}
  void Report(const TRunReport& R) override { Reports.push_back(R); }
};

class FolderRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    AppTest::InitTestHandlers();
    Host.OutputDir = (Dir.Path() / "out").string();
    Host.SettingsFile = (Dir.Path() / "config" / "settings.conf").string();
    fs::create_directories(Host.OutputDir);
    Root = Dir.Path() / "out" / "Converted Images";
    Host.Configure = [](TOptions& o) { o.SetConvertFolders(true); };
  }
  fs::path Input(const fs::path& Relative, uint32_t Seed = 1) {
    fs::path p = Dir.Path() / "in" / Relative;
    WriteBytes(p, AppTest::TestFileBytes("VTR1", 3, 2, Seed));
    return p;
  }
  std::vector<std::string> ProcessedLines() {
    std::vector<std::string> r;
    for (const std::string& l : Lines(ReadText(Root / "Vorelle.log")))
      if (l.rfind("Processing image file: ", 0) == 0) r.push_back(l);
    return r;
  }

  TestSupport::TempDir Dir;
  THost Host;
  TLiteralTranslator Translator;
  TConversionJob Job{Host, Translator};
  fs::path Root;
};

}  // namespace

// A tree of several levels: hidden entries and other files passed over, a
// link to a folder (which loops back) not followed, a link to a file taken,
// names with a newline and a byte that is not UTF-8; the order is that of
// `sort` in the C locale, which the peer confirms.
TEST_F(FolderRunTest, AWalkedFolderKeepsItsTreeInByteOrder) {
  const fs::path photos = Dir.Path() / "in" / "Photos";
  for (const char* name : {"b.vtr", "a.vtr", "a/x.vtr", "a.b/y.vtr", "deep/1/2/3/z.vtc", "new\nline.vtr",
                           "caf\xE9.vtr", ".hidden/h.vtr", ".h.vtr", "B.vtr"})
    Input(fs::path("Photos") / name);
  WriteBytes(photos / "notes.txt", {'x'});
  Input("outside.vtr");
  fs::create_directory_symlink("..", photos / "deep" / "loop");
  fs::create_directory_symlink(photos, photos / "again");
  fs::create_symlink(Dir.Path() / "in" / "outside.vtr", photos / "link.vtr");
  const fs::path single = Input("single.vtr");

  Job.ConvertFiles({photos.string(), single.string()});

  const std::vector<std::string> order = {"B.vtr", "a.b/y.vtr", "a.vtr", "a/x.vtr", "b.vtr", "caf\xE9.vtr",
                                          "deep/1/2/3/z.vtc", "link.vtr", "new\nline.vtr"};
  std::vector<std::string> expected;
  for (const std::string& rel : order)
    expected.push_back("Processing image file: \"" + EscapeControlCharacters("Photos/" + rel) + "\"");
  expected.push_back("Processing image file: \"single.vtr\"");
  EXPECT_EQ(ProcessedLines(), expected);

  // The peer's order of the same files.
  std::string sorted;
  ASSERT_EQ(TestSupport::RunCommand("cd '" + photos.string() +
                                        "' && find . -name '.?*' -prune -o \\( -name '*.vt[rc]' -xtype f \\) -printf '%P\\0' "
                                        "| LC_ALL=C sort -z | tr '\\0' '|'",
                                    &sorted),
            0);
  std::string mine;
  for (const std::string& rel : order) mine += rel + "|";
  EXPECT_EQ(sorted, mine);

  std::vector<std::string> tree = Tree(Root);
  std::vector<std::string> want = {"Vorelle.log", "Photos/", "single.vtr/", "single.vtr/single.vtc", "single.vtr/single.vtr"};
  for (const std::string& rel : order) {
    fs::path folder = fs::path("Photos") / rel;
    for (fs::path p = folder.parent_path(); !p.empty(); p = p.parent_path()) want.push_back(p.string() + "/");
    want.push_back(folder.string() + "/");
    for (const char* ext : {"vtr", "vtc"})
      want.push_back((folder / fs::path(rel).filename().replace_extension(ext)).string());
  }
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(tree, want);
  // The bytes are those of the inputs they come from.
  EXPECT_EQ(TestSupport::ReadFileBytes(Root / "Photos" / "a" / "x.vtr" / "x.vtr"),
            TestSupport::ReadFileBytes(photos / "a" / "x.vtr"));
  EXPECT_EQ(Job.Summary().ConvertedImages, 10);
  EXPECT_TRUE(Job.Summary().Complete());
  // The files bar counts every file found.
  ASSERT_FALSE(Host.Maxima.empty());
  EXPECT_EQ(Host.Maxima.back(), 10);
}

// Off (the default), a dropped folder is passed over as before; dropping a
// folder twice, or two folders of one name, never converts a file twice
// into one folder.
TEST_F(FolderRunTest, FoldersOffPassedOverAndFoldersOfOneNameApart) {
  Input("x/Photos/a.vtr", 1);
  Input("y/Photos/a.vtr", 2);
  const std::string x = (Dir.Path() / "in" / "x" / "Photos").string(), y = (Dir.Path() / "in" / "y" / "Photos").string();
  Host.Configure = nullptr;
  Job.ConvertFiles({x, y});
  EXPECT_EQ(Tree(Root), (std::vector<std::string>{"Vorelle.log"}));
  EXPECT_EQ(Job.Summary().ConvertedImages, 0);

  Host.Configure = [](TOptions& o) { o.SetConvertFolders(true); };
  Job.ConvertFiles({x, x + "/", y});
  EXPECT_EQ(ProcessedLines(), (std::vector<std::string>{"Processing image file: \"Photos/a.vtr\"",
                                                        "Processing image file: \"Photos (3)/a.vtr\""}));
  EXPECT_EQ(TestSupport::ReadFileBytes(Root / "Photos (3)" / "a.vtr" / "a.vtr"),
            TestSupport::ReadFileBytes(fs::path(y) / "a.vtr"));
}

// With skipping, an output that exists and is not empty stays as it is (its
// own line in place of "Converting"); a missing or empty one is written. A
// file whose outputs all exist is not even read.
TEST_F(FolderRunTest, SkippingExistingOutputsResumesARun) {
  const fs::path a = Input("Photos/a.vtr", 1), b = Input("Photos/b.vtr", 2);
  Job.ConvertFiles({(Dir.Path() / "in" / "Photos").string()});
  const fs::path outA = Root / "Photos" / "a.vtr", outB = Root / "Photos" / "b.vtr";
  fs::remove(outB / "b.vtc");
  { std::ofstream(outB / "b.vtr", std::ios::trunc); }  // empty: as good as missing
  WriteBytes(a, {'b', 'r', 'o', 'k', 'e', 'n'});        // would fail if read
  const std::vector<uint8_t> keptA = TestSupport::ReadFileBytes(outA / "a.vtc");

  Host.Configure = [](TOptions& o) {
    o.SetConvertFolders(true);
    o.SetSkipExisting(true);
  };
  Host.Reports.clear();
  Job.ConvertFiles({(Dir.Path() / "in" / "Photos").string()});
  const std::vector<std::string> lines = Lines(ReadText(Root / "Vorelle.log"));
  const std::vector<std::string> body(lines.begin() + 3, lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{"", "Processing image file: \"Photos/a.vtr\"",
                                            "Skipping \"a.vtr\": \"a.vtr\" exists already.",
                                            "Skipping \"a.vtr\": \"a.vtc\" exists already.", "",
                                            "Processing image file: \"Photos/b.vtr\"",
                                            "Converting \"b.vtr\" to \"b.vtr\"", "Converting \"b.vtr\" to \"b.vtc\"", "",
                                            "End of task. \"2\" image files converted."}));
  EXPECT_EQ(TestSupport::ReadFileBytes(outA / "a.vtc"), keptA);
  EXPECT_EQ(TestSupport::ReadFileBytes(outB / "b.vtr"), TestSupport::ReadFileBytes(b));
  const TConversionSummary& s = Job.Summary();
  EXPECT_EQ(s.OutputsAttempted, 4);
  EXPECT_EQ(s.OutputsSkipped, 2);
  EXPECT_EQ(s.OutputsWritten, 2);
  EXPECT_TRUE(s.Complete());
  std::vector<std::string> statuses;
  for (const TRunReport& r : Host.Reports) statuses.push_back(r.Status + " " + fs::path(r.Output.empty() ? r.Path : r.Output).filename().string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"skipped a.vtr", "skipped a.vtc", "converted a.vtr", "written b.vtr",
                                                "written b.vtc", "converted b.vtr"}));
}

// While other runs hold "Vorelle.log" (and "Vorelle (2).log"), a run writes
// the first name nobody holds and leaves theirs alone; a log nobody holds
// is replaced as always.
TEST_F(FolderRunTest, ALogInUseByAnotherRunKeepsItsName) {
  const std::string a = Input("a.vtr").string();
  struct TCase {
    int Held;  // how many of the names other runs hold
    const char* Expected;
  };
  for (const TCase& c : {TCase{0, "Vorelle.log"}, TCase{1, "Vorelle (2).log"}, TCase{2, "Vorelle (3).log"}}) {
    SCOPED_TRACE(c.Held);
    fs::remove_all(Root);
    fs::create_directories(Root);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      fs::path name = Root / (i == 0 ? "Vorelle.log" : "Vorelle (" + std::to_string(i + 1) + ").log");
      WriteBytes(name, {'o', 'l', 'd'});
      if (i < c.Held) {
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
      }
    }
    Job.ConvertFiles({a});
    EXPECT_EQ(Job.Summary().LogFileName, (Root / c.Expected).string());
    for (int i = 0; i < 3; ++i) {
      fs::path name = Root / (i == 0 ? "Vorelle.log" : "Vorelle (" + std::to_string(i + 1) + ").log");
      std::string text = ReadText(name);
      if (name.filename() == c.Expected)
        EXPECT_EQ(Lines(text).back(), "End of task. \"1\" image files converted.");
      else
        EXPECT_EQ(text, "old") << name;
    }
    for (int fd : held) ::close(fd);
  }
  // A log file given by name, in a folder that does not exist yet.
  const fs::path own = Dir.Path() / "logs" / "run.log";
  Job.SetLogFile(own.string());
  Job.ConvertFiles({a});
  EXPECT_EQ(Job.Summary().LogFileName, own.string());
  EXPECT_EQ(Lines(ReadText(own)).back(), "End of task. \"1\" image files converted.");
}

// A streamed run takes its paths a few hundred at a time and writes the
// same log and outputs as a run that knew every path at once.
TEST_F(FolderRunTest, AStreamedRunWritesWhatAWholeRunWrites) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.vtr", i);
    paths.push_back(Input(name, uint32_t(i)).string());
  }
  paths.push_back((Dir.Path() / "in" / "notes.txt").string());
  Job.ConvertFiles(paths);
  const std::string whole = ReadText(Root / "Vorelle.log");
  const size_t wholeLines = Job.Log().size();
  const std::vector<uint8_t> sample = TestSupport::ReadFileBytes(Root / "f0276.vtr" / "f0276.vtc");
  fs::remove_all(Root);

  Job.SetStreaming(true);
  Job.SetWorkerCount(2);
  Job.ConvertFiles(paths);
  EXPECT_EQ(ReadText(Root / "Vorelle.log"), whole);
  EXPECT_LT(Job.Log().size(), wholeLines / 2);  // only the latest lines are held
  EXPECT_EQ(TestSupport::ReadFileBytes(Root / "f0276.vtr" / "f0276.vtc"), sample);
  EXPECT_EQ(Job.Summary().ConvertedImages, 300);
  EXPECT_EQ(Job.Summary().UnsupportedFiles, 1);
  // The files bar grew as the paths came.
  EXPECT_GE(Host.Maxima.size(), 2u);
  EXPECT_EQ(Host.Maxima.back(), 301);
}

// Cancel during the walk of a large tree ends the walk: no file is
// converted and the run says it was cancelled.
TEST_F(FolderRunTest, CancelStopsTheWalk) {
  for (int d = 0; d < 40; ++d) Input("Tree/d" + std::to_string(d) + "/a.vtr");
  int pumps = 0;
  Host.OnPump = [&] {
    if (++pumps == 5) Job.RequestCancel();
  };
  Job.ConvertFiles({(Dir.Path() / "in" / "Tree").string()});
  EXPECT_TRUE(Job.Summary().Cancelled);
  EXPECT_EQ(Job.Summary().ConvertedImages, 0);
  ASSERT_FALSE(Host.Maxima.empty());
  EXPECT_LT(Host.Maxima.back(), 40);
  EXPECT_EQ(Lines(ReadText(Root / "Vorelle.log")).end()[-3], "The run was cancelled.");
}

// What the host is told, output by output and file by file.
TEST_F(FolderRunTest, ReportsOfEveryOutputAndFile) {
  const std::string good = Input("good.vtr").string();
  const fs::path bad = Dir.Path() / "in" / "bad.vtr";
  WriteBytes(bad, {'V', 'T', 'R', '1'});
  const std::string notes = (Dir.Path() / "in" / "notes.txt").string();
  WriteBytes(notes, {'x'});
  Job.ConvertFiles({good, bad.string(), notes});
  struct TExpect {
    TRunReport::TKind Kind;
    std::string Path, Output, Format, Status;
    bool HasMessage;
    int64_t Bytes;
  };
  const int64_t goodSize = int64_t(fs::file_size(good));
  const int64_t outSize = int64_t(fs::file_size(Root / "good.vtr" / "good.vtr"));
  const std::vector<TExpect> expected = {
      {TRunReport::rkOutput, good, (Root / "good.vtr" / "good.vtr").string(), "vtr", "written", false, outSize},
      {TRunReport::rkOutput, good, (Root / "good.vtr" / "good.vtc").string(), "vtc", "written", false, outSize},
      {TRunReport::rkFile, good, "", "vtr", "converted", false, goodSize},
      {TRunReport::rkOutput, bad.string(), (Root / "bad.vtr" / "bad.vtr").string(), "vtr", "failed", true, 0},
      {TRunReport::rkOutput, bad.string(), (Root / "bad.vtr" / "bad.vtc").string(), "vtc", "failed", true, 0},
      {TRunReport::rkFile, bad.string(), "", "vtr", "failed", true, 4},
      {TRunReport::rkFile, notes, "", "txt", "unsupported", true, 0},
  };
  ASSERT_EQ(Host.Reports.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const TRunReport& r = Host.Reports[i];
    EXPECT_EQ(r.Kind, expected[i].Kind);
    EXPECT_EQ(r.Path, expected[i].Path);
    EXPECT_EQ(r.Output, expected[i].Output);
    EXPECT_EQ(r.Format, expected[i].Format);
    EXPECT_EQ(r.Status, expected[i].Status);
    EXPECT_EQ(!r.Message.empty(), expected[i].HasMessage) << r.Message;
    EXPECT_EQ(r.Bytes, expected[i].Bytes);
    EXPECT_GE(r.Milliseconds, 0);
  }
  EXPECT_EQ(Host.Reports[6].Message, "Image file: \"" + notes + "\" not supported.");
  EXPECT_EQ(Host.Reports[3].Message.rfind("Error while loading images from file \"" + bad.string() + "\"", 0), 0u)
      << Host.Reports[3].Message;
}
