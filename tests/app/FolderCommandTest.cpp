// vorelle-convert over folders, path lists and several processes: -r,
// --files-from with -0, --json, --skip-existing, --log, four processes
// sharing one output folder and GNU parallel spreading one list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "Imaging.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

fs::path CommandPath() {
  // Resolves the program from the running test binary: one folder up from the binary's own folder,
  // then app/vorelle-convert. Reading /proc/self/exe works only on Linux.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "vorelle-convert";
}

// Wraps S in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string Quote(const std::string& S) {
  std::string q = "'";
  for (char c : S) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadText(const fs::path& Path) {
  std::vector<uint8_t> b = TestSupport::ReadFileBytes(Path);
  return std::string(b.begin(), b.end());
}

// Empty pieces between separators are kept, but a trailing separator adds no empty last piece. For
// example, "a\n\nb\n" split on "\n" gives {"a", "", "b"}: the scan stops with at equal to the
// text's size. An empty text gives no pieces.
std::vector<std::string> Split(const std::string& Text, const std::string& Separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t end; (end = Text.find(Separator, at)) != std::string::npos; at = end + Separator.size())
    parts.push_back(Text.substr(at, end - at));
  if (at < Text.size()) parts.push_back(Text.substr(at));
  return parts;
}

// Every file below Folder (relative path and bytes), logs left out.
std::map<std::string, std::vector<uint8_t>> Outputs(const fs::path& Folder) {
  // A std::map sorts by relative path, so two folders compare equal however their walks were
  // ordered. Any name ending in ".log", numbered logs included, is left out.
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    if (e.is_regular_file() && e.path().extension() != ".log")
      files[fs::relative(e.path(), Folder).string()] = TestSupport::ReadFileBytes(e.path());
  return files;
}

// A folder on a memory file system where there is one (thousands of small
// outputs, each flushed to the disk, take long on a real disk), removed at
// the end.
class TFastDir {
public:
  TFastDir() {
    // mkdtemp needs a writable, NUL-ended buffer whose name ends in XXXXXX. It creates the folder
    // with owner-only access, which is why a later test opens it to everyone.
    std::string tmpl = (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                       "/vorelle-folders-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    FPath = buf.data();
  }
  ~TFastDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(FPath, ec);
  }
  const fs::path& Path() const { return FPath; }

private:
  fs::path FPath;
};

class FolderCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body runs.
    ASSERT_TRUE(fs::exists(CommandPath())) << CommandPath() << " is not built";
    TestSupport::InitCore();
    fs::create_directories(Dir.Path() / "home");
    fs::create_directories(Dir.Path() / "in");
    Image = TestSupport::RandomImage(6, 4, Imaging::fmtR8G8B8, 5);
    // The model goes through the library's own BMP writer. Its bytes serve both as every input
    // that Put writes and as the output a bmp conversion is expected to give back.
    ASSERT_TRUE(Imaging::WriteImageFile((Dir.Path() / "model.bmp").string(), Image));
    Bmp = TestSupport::ReadFileBytes(Dir.Path() / "model.bmp");
  }
  void TearDown() override { Imaging::ReleaseImage(Image); }
  std::string Env() const {
    // HOME and XDG_CONFIG_HOME point into the test folder, so settings read or saved by the
    // command stay there. The trailing space lets this prefix a command.
    return "HOME=" + Quote((Dir.Path() / "home").string()) + " XDG_CONFIG_HOME=" + Quote((Dir.Path() / "config").string()) +
           " ";
  }
  std::string Command() const { return Env() + Quote(CommandPath().string()); }
  // Runs the command; standard output only, unless Both.
  int Run(const std::string& Args, std::string* Output = nullptr, bool Both = false) {
    std::string out;
    // Only standard output is captured. Standard error is either merged into it or thrown away.
    int rc = TestSupport::RunCommand(Command() + " " + Args + (Both ? " 2>&1" : " 2>/dev/null"), &out);
    if (Output) *Output = out;
    return rc;
  }
  // Creates missing parent folders and returns Path, so a call can be used inline as an argument.
  fs::path Put(const fs::path& Path) {
    fs::create_directories(Path.parent_path());
    TestSupport::WriteFileBytes(Path, Bmp);
    return Path;
  }

  TestSupport::TempDir Dir;
  Imaging::TImageData Image{};
  std::vector<uint8_t> Bmp;
};

}  // namespace

TEST_F(FolderCommandTest, UsageErrorsOfTheNewOptions) {
  struct TCase {
    const char* Args;
    int Status;
    const char* Message;
  };
  // Usage mistakes exit with 2. A list that cannot be opened exits with 1 and carries the system's
  // error text.
  const TCase cases[] = {
      {"-0 x.bmp", 2, "-0 needs --files-from"},
      {"--log a.log --no-log x.bmp", 2, "--log and --no-log exclude each other"},
      {"--files-from", 2, "--files-from needs a value"},
      {"--files-from /nonexistent/list", 1, "cannot read the list \"/nonexistent/list\": No such file or directory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    std::string out;
    EXPECT_EQ(Run(c.Args, &out, true), c.Status);
    // The message only has to appear somewhere in the merged output.
    EXPECT_NE(out.find(c.Message), std::string::npos) << out;
  }
}

// A list read from a file or from standard input, one path a line or
// NUL-separated (names with a newline only work so), relative paths taken
// from the current folder; paths on the command line come first.
TEST_F(FolderCommandTest, FilesFromAFileOrStandardInput) {
  const fs::path in = Dir.Path() / "in";
  Put(in / "a.bmp");
  Put(in / "sub" / "b.bmp");
  Put(in / "new\nline.bmp");
  Put(in / "first.bmp");
  // The empty line must be ignored. The second entry is absolute while the first is taken from the
  // folder the command runs in.
  std::ofstream(in / "lines.txt") << "a.bmp\n\n" << (in / "sub" / "b.bmp").string() << "\n";
  // The explicit length is needed because a const char* constructor would stop at the first
  // embedded NUL.
  std::ofstream(in / "nul.txt", std::ios::binary) << std::string("a.bmp\0new\nline.bmp\0", 20);
  struct TCase {
    const char* Name;
    std::string Args;
    std::vector<std::string> Folders;
  };
  // In the "nul" case, first.bmp comes from the command line, so it is processed before the list's
  // entries.
  const std::vector<TCase> cases = {
      {"lines", "--files-from lines.txt", {"a.bmp", "b.bmp"}},
      {"stdin", "--files-from - < lines.txt", {"a.bmp", "b.bmp"}},
      {"nul", "first.bmp -0 --files-from nul.txt", {"first.bmp", "a.bmp", "new\nline.bmp"}},
      {"nul-stdin", "--null --files-from=- < nul.txt", {"a.bmp", "new\nline.bmp"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path out = Dir.Path() / (std::string("out-") + c.Name);
    std::string text;
    ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(in.string()) + " && " + Command() + " --formats bmp --output-dir " +
                                          Quote(out.string()) + " " + c.Args,
                                      &text),
              0)
        << text;
    std::map<std::string, std::vector<uint8_t>> expected;
    // Each file given by path gets a folder of its own name holding an output of the same name;
    // "sub/b.bmp" ends up as "b.bmp/b.bmp".
    for (const std::string& f : c.Folders) expected[f + "/" + f] = TestSupport::ReadFileBytes(Dir.Path() / "model.bmp");
    // The model went through the same writer, so the bytes are the same.
    EXPECT_EQ(Outputs(out / "Converted Images"), expected);
    std::vector<std::string> processed;
    for (const std::string& l : Split(ReadText(out / "Converted Images" / "Vorelle.log"), "\r\n"))
      if (l.rfind("Processing image file: ", 0) == 0) processed.push_back(l.substr(24, l.size() - 25));
    std::vector<std::string> shown;
    // The log writes a newline in a name as the two characters backslash and n.
    for (const std::string& f : c.Folders) shown.push_back(f == "new\nline.bmp" ? "new\\nline.bmp" : f);
    EXPECT_EQ(processed, shown);
  }
}

// One JSON object a line for every output and file, then the summary; a
// peer parser reads every line, and a name that is not UTF-8 comes back
// byte for byte.
TEST_F(FolderCommandTest, JsonReportsEveryOutputFileAndTheRun) {
  const fs::path in = Dir.Path() / "in";
  // One name holds the byte 0xE9, which is not valid UTF-8, and another holds a quote, a backslash
  // and a newline. bad.bmp starts like a BMP but is cut short.
  const fs::path a = Put(in / "a.bmp"), cafe = Put(in / "caf\xE9.bmp"), odd = Put(in / "x\"\\\n.bmp");
  std::ofstream(in / "bad.bmp") << "BM but nothing more";
  std::ofstream(in / "notes.txt") << "text";
  const fs::path out = Dir.Path() / "out";
  const fs::path root = out / "Converted Images";
  std::string text;
  // The status is 1 because one output fails. With -j 2 the lines are still expected in
  // command-line order.
  EXPECT_EQ(Run("--json -j 2 --formats bmp --output-dir " + Quote(out.string()) + " " + Quote(a.string()) + " " +
                    Quote(cafe.string()) + " " + Quote(odd.string()) + " " + Quote((in / "bad.bmp").string()) + " " +
                    Quote((in / "notes.txt").string()),
                &text),
            1);
  // Timings vary between runs, so they are set to zero before the lines are compared.
  text = std::regex_replace(text, std::regex("\"milliseconds\":[0-9]+"), "\"milliseconds\":0");
  std::vector<std::string> lines = Split(text, "\n");
  ASSERT_EQ(lines.size(), 10u) << text;
  const std::string size = std::to_string(Bmp.size());
  const std::string dir = in.string();
  EXPECT_EQ(lines[0], "{\"type\":\"output\",\"path\":\"" + dir + "/a.bmp\",\"output\":\"" + root.string() +
                          "/a.bmp/a.bmp\",\"format\":\"bmp\",\"status\":\"written\",\"message\":\"\",\"bytes\":" + size +
                          ",\"milliseconds\":0}");
  EXPECT_EQ(lines[1], "{\"type\":\"file\",\"path\":\"" + dir + "/a.bmp\",\"format\":\"bmp\",\"status\":\"converted\","
                      "\"message\":\"\",\"bytes\":" + size + ",\"milliseconds\":0}");
  EXPECT_EQ(lines[3], "{\"type\":\"file\",\"path\":\"" + dir + "/caf\\udce9.bmp\",\"format\":\"bmp\",\"status\":"
                      "\"converted\",\"message\":\"\",\"bytes\":" + size + ",\"milliseconds\":0}");
  EXPECT_EQ(lines[5], "{\"type\":\"file\",\"path\":\"" + dir + "/x\\\"\\\\\\n.bmp\",\"format\":\"bmp\",\"status\":"
                      "\"converted\",\"message\":\"\",\"bytes\":" + size + ",\"milliseconds\":0}");
  // rfind(..., 0) == 0 checks only the start, because the rest of the failure message is not
  // fixed.
  EXPECT_EQ(lines[6].rfind("{\"type\":\"output\",\"path\":\"" + dir + "/bad.bmp\",\"output\":\"" + root.string() +
                               "/bad.bmp/bad.bmp\",\"format\":\"bmp\",\"status\":\"failed\",\"message\":\"Error while "
                               "loading images from file",
                           0),
            0u)
      << lines[6];
  // An unsupported file still reports the format taken from its extension, with 0 bytes.
  EXPECT_EQ(lines[8], "{\"type\":\"file\",\"path\":\"" + dir + "/notes.txt\",\"format\":\"txt\",\"status\":"
                      "\"unsupported\",\"message\":\"Image file: \\\"" + dir + "/notes.txt\\\" not supported.\","
                      "\"bytes\":0,\"milliseconds\":0}");
  // Every supported input counts as a file, the unsupported one does not. The summary's status
  // matches the exit status of 1.
  EXPECT_EQ(lines[9], "{\"type\":\"summary\",\"files\":4,\"unsupported\":1,\"unreadable\":0,\"outputs\":4,\"written\":3,"
                      "\"skipped\":0,\"failed\":1,\"cancelled\":false,\"log\":\"" + root.string() +
                      "/Vorelle.log\",\"milliseconds\":0,\"status\":1}");
  // Python's json reads every line; the escaped byte maps back to the name.
  const fs::path json = Dir.Path() / "out.json";
  // The file saved is the text with timings zeroed, the same one that was checked above.
  TestSupport::WriteFileBytes(json, std::vector<uint8_t>(text.begin(), text.end()));
  std::string peer;
  // os.fsencode turns the surrogate back into the raw byte, so the name found on disk proves the
  // round trip. The last check confirms the escapes decode to the odd name.
  ASSERT_EQ(TestSupport::RunCommand(
                "python3 -c 'import json,os,sys\n"
                "rows=[json.loads(l) for l in open(sys.argv[1])]\n"
                "print(len(rows), os.path.exists(os.fsencode(rows[3][\"path\"])), rows[5][\"path\"].endswith(\"x\\\"\\\\\\n.bmp\"))' " +
                    Quote(json.string()),
                &peer),
            0);
  EXPECT_EQ(peer, "10 True True\n");
}

// Four processes over 2,000 files write into one output folder at once,
// given lists that overlap: every output is whole and exactly what one
// process writes, every process has a log of its own with every line of its
// files, and a rerun with --skip-existing writes nothing again.
TEST_F(FolderCommandTest, FourProcessesShareOneOutputFolder) {
  TFastDir fast;
  const fs::path in = fast.Path() / "in", out = fast.Path() / "out", root = out / "Converted Images";
  // The lists' bounds follow from these numbers. With 2000 files and 4 processes, process 0 gets
  // files 0 to 539 and process 3 gets files 1500 to 1999. Each list but the last reaches 40 names
  // into the next one.
  constexpr int Files = 2000, Processes = 4, Overlap = 40;
  std::vector<std::string> names;
  for (int i = 0; i < Files; ++i) {
    char name[32];
    // The names run from p0000.bmp to p1999.bmp. The first five characters, used for the png
    // output's name, are the name without ".bmp".
    std::snprintf(name, sizeof name, "p%04d.bmp", i);
    names.push_back(name);
    Put(in / name);
  }
  // A model of each output, written by one process alone.
  const fs::path model = fast.Path() / "model";
  // A lone run over one input gives the expected bytes. Every input has the same bytes, so these
  // hold for all 2000 outputs of each format.
  ASSERT_EQ(Run("--formats bmp,png -j 1 --no-log --output-dir " + Quote(model.string()) + " " + Quote((in / names[0]).string())),
            0);
  const std::vector<uint8_t> bmp = TestSupport::ReadFileBytes(model / "Converted Images" / names[0] / names[0]);
  const std::vector<uint8_t> png =
      TestSupport::ReadFileBytes(model / "Converted Images" / names[0] / (names[0].substr(0, 5) + ".png"));
  std::vector<std::vector<std::string>> lists(Processes);
  // Each command's PID is collected so the script can wait for every one of them.
  std::string script = "set -e; pids=; ";
  for (int p = 0; p < Processes; ++p) {
    const int first = p * Files / Processes, last = std::min(Files, (p + 1) * Files / Processes + Overlap);
    std::string list;
    for (int i = first; i < last; ++i) {
      lists[p].push_back(names[size_t(i)]);
      list += (in / names[size_t(i)]).string() + "\n";
    }
    const fs::path file = fast.Path() / ("list" + std::to_string(p));
    TestSupport::WriteFileBytes(file, std::vector<uint8_t>(list.begin(), list.end()));
    // Each list arrives when every process has started (and taken its log's
    // name).
    script += "( sleep 1; cat " + Quote(file.string()) + " ) | " + Command() +
              " --formats bmp,png -j 1 --files-from - --output-dir " + Quote(out.string()) + " > /dev/null 2>&1 & pids=\"$pids $!\"; ";
  }
  // Waiting on each PID under set -e makes the script fail if any single process failed.
  script += "for p in $pids; do wait $p; done";
  ASSERT_EQ(TestSupport::RunCommand(script), 0);

  std::map<std::string, std::vector<uint8_t>> expected;
  for (const std::string& n : names) {
    expected[n + "/" + n] = bmp;
    expected[n + "/" + n.substr(0, 5) + ".png"] = png;
  }
  // Overlapping names were converted by two processes, yet each output must still be whole and
  // equal to the lone run's bytes.
  EXPECT_TRUE(Outputs(root) == expected) << "outputs differ from those of one process";
  // Nothing else: no temporary file, one log per process.
  std::set<std::string> logs;
  size_t entries = 0;
  // The top level should hold 2000 input folders plus 4 logs, 2004 entries in all. A leftover
  // temporary file would raise the count.
  for (const auto& e : fs::directory_iterator(root)) {
    ++entries;
    if (e.path().extension() == ".log") logs.insert(e.path().filename().string());
  }
  EXPECT_EQ(logs, (std::set<std::string>{"Vorelle.log", "Vorelle (2).log", "Vorelle (3).log", "Vorelle (4).log"}));
  EXPECT_EQ(entries, size_t(Files + Processes));
  std::multiset<std::vector<std::string>> seen, wanted;
  for (const std::string& log : logs) {
    std::vector<std::string> lines = Split(ReadText(root / log), "\r\n");
    // The minimum is 5 lines: a three-line header, an empty line and the closing line.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"======================", "Vorelle Last Usage Log", "======================"}));
    std::vector<std::string> files;
    size_t i = 3;
    // Each file takes four lines: an empty line, the Processing line, and one Converting line per
    // format. The loop stops at the first group that does not begin with Processing.
    for (; i + 3 < lines.size() && lines[i + 1].rfind("Processing", 0) == 0; i += 4) {
      const std::string name = lines[i + 1].substr(24, lines[i + 1].size() - 25);
      EXPECT_EQ(lines[i], "");
      EXPECT_EQ(lines[i + 2], "Converting \"" + name + "\" to \"" + name + "\"");
      EXPECT_EQ(lines[i + 3], "Converting \"" + name + "\" to \"" + name.substr(0, 5) + ".png\"");
      files.push_back(name);
    }
    // After the last file, only an empty line and an end line with this log's file count may
    // remain.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(i), lines.end()),
              (std::vector<std::string>{"", "End of task. \"" + std::to_string(files.size()) + "\" image files converted."}));
    // Which process took which log name is not known, so the logs' file lists are compared with
    // the lists as multisets.
    seen.insert(files);
  }
  for (const auto& list : lists) wanted.insert(list);
  EXPECT_TRUE(seen == wanted) << "the logs do not hold the lists";

  // Resumed: every output exists, nothing is written again (each file
  // once: a second input of one name in one run has a folder of its own).
  std::string text;
  std::string all;
  // sort -u drops the 120 names that appear in two lists (40 for each of the first three), so each
  // of the 2000 inputs is given once.
  for (int p = 0; p < Processes; ++p) all += " " + Quote((fast.Path() / ("list" + std::to_string(p))).string());
  EXPECT_EQ(TestSupport::RunCommand("cat" + all + " | sort -u | " + Command() +
                                        " --json --skip-existing --formats bmp,png --files-from - --no-log --output-dir " +
                                        Quote(out.string()),
                                    &text),
            0);
  std::vector<std::string> lines = Split(text, "\n");
  ASSERT_FALSE(lines.empty());
  // Two outputs per file give 4000 skipped outputs, and none written or failed.
  EXPECT_NE(lines.back().find("\"written\":0,\"skipped\":" + std::to_string(2 * Files) +
                              ",\"failed\":0"),
            std::string::npos)
      << lines.back();
}

// GNU parallel spreading one list over four processes gives exactly the
// outputs of one process.
TEST_F(FolderCommandTest, ParallelGivesTheOutputsOfOneProcess) {
  // Without GNU parallel the test is skipped, not failed.
  if (!TestSupport::HaveProgram("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
  TFastDir fast;
  const fs::path in = fast.Path() / "in";
  for (int i = 0; i < 2000; ++i) {
    // A few different images, in a tree of folders.
    Imaging::TImageData image = TestSupport::RandomImage(3 + i % 5, 2 + i % 3, Imaging::fmtR8G8B8, uint32_t(i % 7));
    // The files are spread over ten subfolders, d0 to d9.
    const fs::path p = in / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".bmp");
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(Imaging::WriteImageFile(p.string(), image));
    Imaging::ReleaseImage(image);
  }
  const fs::path one = fast.Path() / "one", many = fast.Path() / "many";
  // With -r, the lone run keeps the tree under "Converted Images/in/dN/...".
  ASSERT_EQ(Run("-r --formats bmp,png --output-dir " + Quote(one.string()) + " " + Quote(in.string())), 0);
  std::string text;
  // With -print0 and -0, parallel reads NUL-ended names, and -X packs as many paths as fit into
  // each of the four commands. Env() goes before parallel so every child inherits the test's HOME.
  ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(fast.Path().string()) + " && find in -name '*.bmp' -print0 | " + Env() +
                                        "parallel --will-cite -0 -j 4 -X " + Quote(CommandPath().string()) +
                                        " --formats bmp,png --output-dir " + Quote(many.string()) + " 2>&1",
                                    &text),
            0)
      << text;
  const auto a = Outputs(one / "Converted Images" / "in"), b = Outputs(many / "Converted Images");
  // One process keeps the tree under the folder's name; files given one by
  // one each get their folder.
  std::map<std::string, std::vector<uint8_t>> flat;
  // Stripping the first part turns "d3/f13.bmp/f13.bmp" into "f13.bmp/f13.bmp", the form a file
  // given by path takes. The names are unique, so no entry is lost.
  for (const auto& [path, bytes] : a) flat[path.substr(path.find('/') + 1)] = bytes;
  // 2000 inputs with two formats each give 4000 outputs.
  EXPECT_EQ(flat.size(), 4000u);
  EXPECT_TRUE(flat == b) << "parallel wrote other outputs than one process";
  size_t logs = 0;
  // A bool adds as 0 or 1, so this counts the logs.
  for (const auto& e : fs::directory_iterator(many / "Converted Images")) logs += e.path().extension() == ".log";
  EXPECT_GE(logs, 1u);

  // The README's form for several hosts, on this one (":"): batches of 500
  // paths as --files-from -, a log per batch; all is there, so every output
  // is skipped and stays as it is.
  ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(fast.Path().string()) + " && find in -name '*.bmp' | " + Env() +
                                        "parallel --will-cite --pipe -N 500 -j 2 --sshlogin : " +
                                        Quote(CommandPath().string()) +
                                        " --files-from - --skip-existing --formats bmp,png --output-dir " +
                                        Quote(many.string()) + " --log " + Quote((fast.Path() / "logs").string()) +
                                        "/batch-{#}.log 2>&1",
                                    &text),
            0)
      << text;
  // The second run, batches of 500 paths with one log per batch, must leave every output
  // unchanged.
  EXPECT_TRUE(Outputs(many / "Converted Images") == b);
  // 2000 paths in batches of 500 give exactly four jobs, and {#} numbers their logs from 1 to 4.
  for (int batch = 1; batch <= 4; ++batch) {
    SCOPED_TRACE(batch);
    const std::vector<std::string> lines =
        Split(ReadText(fast.Path() / "logs" / ("batch-" + std::to_string(batch) + ".log")), "\r\n");
    size_t skipped = 0, converting = 0;
    for (const std::string& l : lines) {
      skipped += l.rfind("Skipping ", 0) == 0;
      converting += l.rfind("Converting ", 0) == 0;
    }
    // 500 files with two formats make 1000 "Skipping" lines. The end line still counts all 500
    // files as converted.
    EXPECT_EQ(skipped, 1000u);
    EXPECT_EQ(converting, 0u);
    EXPECT_EQ(lines.back(), "End of task. \"500\" image files converted.");
  }
  // A fifth log would mean parallel split the list into more than four batches.
  EXPECT_FALSE(fs::exists(fast.Path() / "logs" / "batch-5.log"));
}

// A folder another user cannot read: a line in the log where it was met,
// the rest converted, exit status 1.
TEST_F(FolderCommandTest, AnUnreadableFolderIsLoggedAndTheRestConverted) {
  // Folder permissions hold against an unprivileged user only, so the command is run as uid 65534.
  if (::geteuid() != 0 || !TestSupport::HaveProgram("setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the command as the user nobody";
  TFastDir fast;
  // mkdtemp made the folder owner-only, so it is opened up for the user the command runs as.
  fs::permissions(fast.Path(), fs::perms::all);
  const fs::path tree = fast.Path() / "tree";
  Put(tree / "a" / "one.bmp");
  Put(tree / "locked" / "two.bmp");
  Put(tree / "z.bmp");
  const fs::path home = fast.Path() / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::all);
  // The command's user can neither list nor enter this folder.
  fs::permissions(tree / "locked", fs::perms::none);
  const fs::path out = fast.Path() / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  std::string text;
  const int rc = TestSupport::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" +
                                             Quote(home.string()) + " XDG_CONFIG_HOME=" + Quote(home.string()) + " " +
                                             Quote(CommandPath().string()) + " -r --formats bmp --output-dir " +
                                             Quote(out.string()) + " " + Quote(tree.string()) + " 2>&1",
                                         &text);
  // A shell status of 126 or 127 means the program could not be started as that user, so the test
  // is skipped.
  if (rc == 126 || rc == 127) GTEST_SKIP() << "the user nobody cannot run the built program here: " << text;
  EXPECT_EQ(rc, 1) << text;
  const fs::path root = out / "Converted Images";
  const std::vector<std::string> lines = Split(ReadText(root / "Vorelle.log"), "\r\n");
  // The walk's order puts the error line for "locked" between a and z.bmp. That line names the
  // full path, while Processing lines are relative to the parent of the folder given.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"", "Processing image file: \"tree/a/one.bmp\"", "Converting \"one.bmp\" to \"one.bmp\"",
                                      "", "Cannot read folder \"" + (tree / "locked").string() + "\". Permission denied", "",
                                      "Processing image file: \"tree/z.bmp\"", "Converting \"z.bmp\" to \"z.bmp\"", "",
                                      "End of task. \"2\" image files converted."}));
  EXPECT_TRUE(fs::exists(root / "tree" / "a" / "one.bmp" / "one.bmp"));
  EXPECT_TRUE(fs::exists(root / "tree" / "z.bmp" / "z.bmp"));
  // No output folder is created for the folder that could not be read.
  EXPECT_FALSE(fs::exists(root / "tree" / "locked"));
  EXPECT_NE(text.find("Folders that could not be read: 1"), std::string::npos) << text;
  // The owner's access to the folder is restored before the temporary folder is removed.
  fs::permissions(tree / "locked", fs::perms::owner_all);
}

// --save stores -r and --skip-existing (and only those given); a later run
// without them walks folders and skips what exists.
TEST_F(FolderCommandTest, SaveStoresTheFolderAndSkipOptions) {
  // The settings file sits under XDG_CONFIG_HOME, which Env() points into the test folder.
  const fs::path settings = Dir.Path() / "config" / "vorelle" / "settings.conf";
  std::string out;
  // --save with no input files succeeds and only writes settings.
  ASSERT_EQ(Run("--save -r --formats bmp", &out, true), 0) << out;
  std::string s = ReadText(settings);
  EXPECT_NE(s.find("\nConvertFolders=int:1\n"), std::string::npos) << s;
  // An option not given is not written to the settings.
  EXPECT_EQ(s.find("SkipExisting"), std::string::npos) << s;
  // The second save adds SkipExisting and keeps the ConvertFolders value saved before.
  ASSERT_EQ(Run("--save --skip-existing", &out, true), 0) << out;
  s = ReadText(settings);
  EXPECT_NE(s.find("\nSkipExisting=int:1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\nConvertFolders=int:1\n"), std::string::npos) << s;

  Put(Dir.Path() / "in" / "album" / "a.bmp");
  const fs::path outDir = Dir.Path() / "out";
  // The folder is walked even though -r is not given, because the saved setting applies.
  ASSERT_EQ(Run("--output-dir " + Quote(outDir.string()) + " " + Quote((Dir.Path() / "in" / "album").string())), 0);
  EXPECT_TRUE(fs::exists(outDir / "Converted Images" / "album" / "a.bmp" / "a.bmp"));
  // The saved skip setting makes this second run skip the outputs already there.
  ASSERT_EQ(Run("--json --output-dir " + Quote(outDir.string()) + " " + Quote((Dir.Path() / "in" / "album").string()), &out),
            0);
  EXPECT_NE(out.find("\"status\":\"skipped\""), std::string::npos) << out;
}
