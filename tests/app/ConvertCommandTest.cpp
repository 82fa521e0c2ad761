// The vorelle-convert command: options, exit status, stored options, the
// rule that nothing is opened unless asked, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "OutputFormats.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

fs::path CommandPath() {
  // The test programs are built in <build>/tests, the command in <build>/app.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "vorelle-convert";
}

std::string Quote(const std::string& S) {
  std::string q = "'";
  for (char c : S) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadText(const fs::path& Path) {
  std::vector<uint8_t> b = TestSupport::ReadFileBytes(Path);
  return std::string(b.begin(), b.end());
}

// Extensions of the system's output formats, in list order.
std::vector<std::string> SystemOutputFormats() {
  TestSupport::InitCore();
  std::vector<std::string> ext;
  Vorelle::TImagingUtils::GetOutputFormatsExtensions(ext);
  return ext;
}

bool HasOutputFormat(const std::string& Ext) {
  std::vector<std::string> all = SystemOutputFormats();
  return std::find(all.begin(), all.end(), Ext) != all.end();
}

class ConvertCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(CommandPath())) << CommandPath() << " is not built";
    fs::create_directories(Dir.Path() / "home" / "Desktop");
    fs::create_directories(Dir.Path() / "bin");
    // A stand-in for xdg-open that only leaves a note.
    std::ofstream(Dir.Path() / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> " << Quote((Dir.Path() / "opened").string())
                                                   << "\n";
    fs::permissions(Dir.Path() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  std::string Env() const {
    return "HOME=" + Quote((Dir.Path() / "home").string()) + " XDG_CONFIG_HOME=" +
           Quote((Dir.Path() / "config").string()) + " PATH=" + Quote((Dir.Path() / "bin").string()) + ":\"$PATH\" ";
  }
  // Runs the command; stdout and stderr are collected together.
  int Run(const std::string& Args, std::string* Output = nullptr) {
    std::string out;
    int rc = TestSupport::RunCommand(Env() + Quote(CommandPath().string()) + " " + Args + " 2>&1 </dev/null", &out);
    if (Output) *Output = out;
    return rc;
  }
  std::string Settings() const { return ReadText(Dir.Path() / "config" / "vorelle" / "settings.conf"); }
  std::string MakeBmp(const std::string& Name, int32_t W = 24, int32_t H = 16) {
    Imaging::TImageData image = TestSupport::RandomImage(W, H, Imaging::fmtR8G8B8, 3);
    fs::path p = Dir.Path() / "in" / Name;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(Imaging::WriteImageFile(p.string(), image));
    Imaging::ReleaseImage(image);
    return p.string();
  }
  TestSupport::TempDir Dir;
};

}  // namespace

TEST_F(ConvertCommandTest, HelpVersionAndUsageErrors) {
  std::string out;
  EXPECT_EQ(Run("--version", &out), 0);
  EXPECT_EQ(out, "vorelle-convert 0.1.0\n");
  EXPECT_EQ(Run("--help", &out), 0);
  EXPECT_EQ(out.rfind("Usage: vorelle-convert [options] PATH...\n", 0), 0u);
  EXPECT_EQ(Run("--bogus x", &out), 2);
  EXPECT_NE(out.find("unknown option --bogus"), std::string::npos) << out;
  EXPECT_EQ(Run("--formats nosuch x.bmp", &out), 2);
  EXPECT_NE(out.find("unknown output format \"nosuch\""), std::string::npos) << out;
  EXPECT_EQ(Run("--formats bmp --all-formats x.bmp", &out), 2);
  EXPECT_EQ(Run("--option 10 x.bmp", &out), 2);
  EXPECT_EQ(Run("--option 9999=1 x.bmp", &out), 2);
  EXPECT_NE(out.find("unknown imaging option 9999"), std::string::npos) << out;
  EXPECT_EQ(Run("--output-dir", &out), 2);
  EXPECT_EQ(Run("", &out), 2);
  EXPECT_NE(out.find("no input files"), std::string::npos) << out;
  // Reading the options created the key, and nothing else was stored.
  EXPECT_EQ(Settings().substr(Settings().find("\n[") + 1), "[Software\\Ostrevo\\Vorelle\\Options]\n");
}

TEST_F(ConvertCommandTest, ListFormatsShowsTheOutputListAndTheSelection) {
  std::vector<std::string> ext = SystemOutputFormats();
  if (ext.empty()) GTEST_SKIP() << "no output format is registered yet";
  std::vector<std::string> names;
  Vorelle::TImagingUtils::GetOutputFormatsNames(names);
  std::string out;
  ASSERT_EQ(Run("--list-formats --formats " + ext[0], &out), 0);
  std::string expect;
  for (size_t i = 0; i < ext.size(); ++i) {
    char line[256];
    std::snprintf(line, sizeof line, "[%c] %-4s %s\n", i == 0 ? 'x' : ' ', ext[i].c_str(), names[i].c_str());
    expect += line;
  }
  // The format lines, without the output settings shown under them.
  std::string formatLines;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l[0] == '[') formatLines += l + "\n";
  EXPECT_EQ(formatLines, expect);
}

TEST_F(ConvertCommandTest, SaveStoresOptionsAndRefusesNoFormat) {
  std::vector<std::string> ext = SystemOutputFormats();
  if (ext.size() < 2) GTEST_SKIP() << "fewer than two output formats are registered yet";
  std::string out;
  EXPECT_EQ(Run("--save --formats ''", &out), 2);
  EXPECT_NE(out.find("You need to select at least one output format! Nothing was saved."), std::string::npos) << out;
  EXPECT_EQ(Settings().find("Format."), std::string::npos);
  fs::create_directories(Dir.Path() / "target");
  EXPECT_EQ(Run("--save --no-log --formats " + ext[1] + " --output-dir " + Quote((Dir.Path() / "target").string()), &out),
            0)
      << out;
  std::string s = Settings();
  EXPECT_NE(s.find("\nCreateLog=int:0\n"), std::string::npos) << s;
  // Only what the command line gives is stored: not the run-only rule that
  // nothing is opened, nor defaults that were never stored.
  EXPECT_EQ(s.find("OpenOutDir"), std::string::npos) << s;
  EXPECT_EQ(s.find("Language"), std::string::npos) << s;
  EXPECT_NE(s.find("\nOutputDir=str:" + (Dir.Path() / "target").string() + "\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\nFormat." + ext[0] + "=int:0\nFormat." + ext[1] + "=int:1\n"), std::string::npos) << s;
  // A missing output folder is not stored.
  EXPECT_EQ(Run("--save --output-dir " + Quote((Dir.Path() / "missing").string()), &out), 2);
  // A later run uses what was stored.
  ASSERT_EQ(Run("--list-formats", &out), 0);
  EXPECT_EQ(out.find("[x]"), out.find("[x] " + ext[1]));
  EXPECT_EQ(out.find("[x]", out.find("[x]") + 1), std::string::npos) << out;
}

TEST_F(ConvertCommandTest, RunWithUnsupportedFileAndFolderExitsOne) {
  fs::create_directories(Dir.Path() / "in" / "folder");
  std::ofstream(Dir.Path() / "in" / "notes.txt") << "text";
  std::string out;
  EXPECT_EQ(Run(Quote((Dir.Path() / "in" / "notes.txt").string()) + " " + Quote((Dir.Path() / "in" / "folder").string()),
                &out),
            1);
  fs::path root = Dir.Path() / "home" / "Desktop" / "Converted Images";
  std::string log = ReadText(root / "Vorelle.log");
  EXPECT_EQ(log, "======================\r\nVorelle Last Usage Log\r\n======================\r\n\r\nImage file: \"" +
                     (Dir.Path() / "in" / "notes.txt").string() +
                     "\" not supported.\r\n\r\nEnd of task. \"0\" image files converted.\r\n");
  EXPECT_NE(out.find("Output: " + root.string() + "/\nLog: " + root.string() + "/Vorelle.log\n"
                     "Files converted: 0, outputs written: 0 of 0, failures: 0, not supported: 1\n"),
            std::string::npos)
      << out;
  // The stored OpenOutDir is true, but the command opens nothing unasked.
  EXPECT_FALSE(fs::exists(Dir.Path() / "opened"));
}

// A log that cannot be written (here: larger than the file size the process
// may write, as on a full disk) still leaves the summary, and every failure
// with its reason on standard error, before the log's own error.
TEST_F(ConvertCommandTest, ALogThatCannotBeWrittenStillShowsTheSummaryAndTheFailures) {
  if (!HasOutputFormat("bmp")) GTEST_SKIP() << "BMP handler not registered yet";
  const std::string photo = MakeBmp("photo.bmp", 8, 8);  // 246 bytes as BMP
  const fs::path bad = Dir.Path() / "in" / "bad.bmp";
  std::ofstream(bad) << "BM but nothing more";
  std::string inputs = Quote(photo) + " " + Quote(bad.string());
  // Unsupported names long enough to make the log larger than 1024 bytes.
  for (int i = 0; i < 8; ++i) {
    const fs::path text = Dir.Path() / "in" / ("notes-of-a-rather-long-name-to-fill-the-log-" + std::to_string(i) + ".txt");
    std::ofstream(text) << "text";
    inputs += " " + Quote(text.string());
  }
  const fs::path out = Dir.Path() / "out";
  std::string text;
  // 2 blocks of 512 bytes; the signal is ignored, so writes fail instead.
  EXPECT_EQ(TestSupport::RunCommand("trap '' XFSZ; ulimit -f 2; " + Env() + Quote(CommandPath().string()) +
                                        " --formats bmp --output-dir " + Quote(out.string()) + " " + inputs +
                                        " 2>&1 </dev/null",
                                    &text),
            1);
  const fs::path root = out / "Converted Images";
  EXPECT_TRUE(fs::exists(root / "photo.bmp" / "photo.bmp"));
  EXPECT_FALSE(fs::exists(root / "Vorelle.log"));
  EXPECT_NE(text.find("Log: (not written)\nFiles converted: 2, outputs written: 1 of 2, failures: 1, not supported: 8\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vorelle-convert: \"" + (root / "bad.bmp" / "bad.bmp").string() +
                      "\": Error while loading images from file \"" + bad.string() + "\" (file format: bmp)."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vorelle-convert: \"" + (Dir.Path() / "in" / "notes-of-a-rather-long-name-to-fill-the-log-7.txt").string() +
                      "\": Image file: \""),
            std::string::npos)
      << text;
  // The log's error comes last.
  const std::string last = "vorelle-convert: Cannot create file \"" + (root / "Vorelle.log").string() + "\". ";
  EXPECT_NE(text.rfind(last), std::string::npos) << text;
  EXPECT_GT(text.rfind(last), text.rfind("Image file: "));
  EXPECT_NE(text.find("File too large\n"), std::string::npos) << text;
}

TEST_F(ConvertCommandTest, ConvertsARealFileAndOpensOnlyWhenAsked) {
  if (!HasOutputFormat("bmp") || !HasOutputFormat("tga")) GTEST_SKIP() << "BMP or TGA handler not registered yet";
  std::string in = MakeBmp("photo.bmp");
  fs::path out = Dir.Path() / "out";
  std::string text;
  ASSERT_EQ(Run("--formats bmp,TGA --output-dir " + Quote(out.string()) + " --open --launch-log " + Quote(in), &text),
            0)
      << text;
  EXPECT_NE(text.find("[1/1] " + in + "\n"), std::string::npos) << text;  // plain lines without a terminal
  EXPECT_NE(text.find("Files converted: 1, outputs written: 2 of 2, failures: 0, not supported: 0\n"),
            std::string::npos)
      << text;
  fs::path root = out / "Converted Images";
  EXPECT_TRUE(fs::exists(root / "photo.bmp" / "photo.bmp"));
  EXPECT_TRUE(fs::exists(root / "photo.bmp" / "photo.tga"));
  int32_t w, h, w2, h2;
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(TestSupport::OwnDecodeRGBA(in, w, h, a));
  ASSERT_TRUE(TestSupport::OwnDecodeRGBA((root / "photo.bmp" / "photo.tga").string(), w2, h2, b));
  EXPECT_TRUE(a == b);
  // Both opens were asked for; the stand-in runs detached.
  auto lines = [&] {
    std::string t = ReadText(Dir.Path() / "opened");
    return std::count(t.begin(), t.end(), '\n');
  };
  for (int i = 0; i < 50 && lines() < 2; ++i) usleep(100000);
  std::string opened = ReadText(Dir.Path() / "opened");
  EXPECT_NE(opened.find(root.string() + "/\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find(root.string() + "/Vorelle.log\n"), std::string::npos) << opened;
}

TEST_F(ConvertCommandTest, JpegStartsAtQualityHundredAndOptionsOverrideIt) {
  if (!HasOutputFormat("jpg") || !HasOutputFormat("bmp")) GTEST_SKIP() << "JPEG or BMP handler not registered yet";
  std::string in = MakeBmp("q.bmp", 64, 64);
  ASSERT_EQ(Run("--formats jpg --output-dir " + Quote((Dir.Path() / "a").string()) + " " + Quote(in)), 0);
  ASSERT_EQ(Run("--formats jpg --option 10=30 --output-dir " + Quote((Dir.Path() / "b").string()) + " " + Quote(in)), 0);
  auto size = [&](const char* Sub) {
    return fs::file_size(Dir.Path() / Sub / "Converted Images" / "q.bmp" / "q.jpg");
  };
  EXPECT_GT(size("a"), size("b") * 2);
}

TEST_F(ConvertCommandTest, WrongTypedStoredValueIsReportedAndTheRunGoesOn) {
  fs::create_directories(Dir.Path() / "config" / "vorelle");
  std::ofstream(Dir.Path() / "config" / "vorelle" / "settings.conf")
      << "[Software\\Ostrevo\\Vorelle\\Options]\nCreateLog=str:no\n";
  std::ofstream(Dir.Path() / "notes.txt") << "x";
  std::string out;
  EXPECT_EQ(Run(Quote((Dir.Path() / "notes.txt").string()), &out), 1);
  // Shown once although the options are read twice (command line and run).
  size_t first = out.find("vorelle-convert: Invalid data type for 'CreateLog'\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Invalid data type", first + 30), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(Dir.Path() / "home" / "Desktop" / "Converted Images" / "Vorelle.log"));  // default: true
  EXPECT_NE(Settings().find("CreateLog=str:no"), std::string::npos);  // left as it was
}

TEST_F(ConvertCommandTest, InterruptCancelsTheRun) {
  if (!HasOutputFormat("bmp")) GTEST_SKIP() << "BMP handler not registered yet";
  std::string first = MakeBmp("f0.bmp", 256, 256);
  std::vector<std::string> args = {CommandPath().string(), "--formats", "bmp", "--output-dir",
                                   (Dir.Path() / "out").string()};
  for (int i = 0; i < 400; ++i) args.push_back(first);
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    dup2(pipeFd[1], 2);
    close(pipeFd[0]);
    setenv("HOME", (Dir.Path() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Dir.Path() / "config").c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFd[1]);
  std::string out;
  char buf[4096];
  bool sent = false;
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) {
    out.append(buf, size_t(n));
    if (!sent && out.find("[2/400]") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 130) << out;
  EXPECT_NE(out.find("Operation cancelled\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[400/400]"), std::string::npos);
  std::string log = ReadText(Dir.Path() / "out" / "Converted Images" / "Vorelle.log");
  EXPECT_NE(log.find("\r\n\r\nEnd of task. \""), std::string::npos);
}

// --max-pixels sets the pixel limit for the run: an image above it is
// refused with the reason in the log; 0 lifts the limit; bad counts are
// usage errors.
TEST_F(ConvertCommandTest, MaxPixelsRefusesLargerImages) {
  if (!HasOutputFormat("bmp")) GTEST_SKIP() << "BMP handler not registered yet";
  std::string in = MakeBmp("p.bmp", 24, 16);  // 384 pixels
  std::string out;
  std::string args = "--formats bmp --output-dir " + Quote((Dir.Path() / "out").string()) + " ";
  EXPECT_EQ(Run(args + "--max-pixels 383 " + Quote(in), &out), 1) << out;
  std::string log = ReadText(Dir.Path() / "out" / "Converted Images" / "Vorelle.log");
  EXPECT_NE(log.find("The image has 24 x 16 pixels, more than the limit of 383 pixels."), std::string::npos) << log;
  EXPECT_EQ(Run(args + "--max-pixels=384 " + Quote(in), &out), 0) << out;
  EXPECT_EQ(Run(args + "--max-pixels 0 " + Quote(in), &out), 0) << out;
  EXPECT_EQ(Run(args + "--max-pixels -1 " + Quote(in), &out), 2) << out;
  EXPECT_NE(out.find("--max-pixels needs a count of pixels (0 = no limit), not \"-1\""), std::string::npos) << out;
  EXPECT_EQ(Run(args + "--max-pixels many " + Quote(in), &out), 2) << out;
}

// --save that cannot store anything says so and fails; one that only sets
// formats keeps a stored output folder that is missing right now, and a run
// in that state says where it writes instead.
TEST_F(ConvertCommandTest, SaveFailuresAndAMissingStoredFolder) {
  std::vector<std::string> ext = SystemOutputFormats();
  if (ext.size() < 2) GTEST_SKIP() << "fewer than two output formats are registered yet";
  fs::path settings = Dir.Path() / "config" / "vorelle" / "settings.conf";
  fs::create_directories(settings);  // a folder in place of the file
  std::string out;
  EXPECT_EQ(Run("--save --formats " + ext[0], &out), 1) << out;
  EXPECT_NE(out.find("cannot be read (not a regular file)"), std::string::npos) << out;
  EXPECT_NE(out.find("Nothing was saved."), std::string::npos) << out;
  EXPECT_EQ(out.find("Options saved"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(settings));
  fs::remove_all(settings);

  std::string missing = (Dir.Path() / "unmounted" / "pictures").string();
  std::ofstream(settings) << "[Software\\Ostrevo\\Vorelle\\Options]\nOutputDir=str:" << missing << "\n";
  EXPECT_EQ(Run("--save --formats " + ext[1], &out), 0) << out;
  EXPECT_NE(out.find("Options saved"), std::string::npos) << out;
  std::string s = Settings();
  EXPECT_NE(s.find("\nOutputDir=str:" + missing + "\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\nFormat." + ext[1] + "=int:1\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("CreateLog"), std::string::npos) << s;

  if (!HasOutputFormat("bmp")) return;
  std::string in = MakeBmp("m.bmp");
  EXPECT_EQ(Run("--formats bmp " + Quote(in), &out), 0) << out;
  std::string desktop = (Dir.Path() / "home" / "Desktop").string();
  std::string notice = "The output folder \"" + missing + "\" does not exist now; the files are written to \"" +
                       desktop + "\" instead.";
  EXPECT_NE(out.find("vorelle-convert: " + notice), std::string::npos) << out;
  std::string log = ReadText(fs::path(desktop) / "Converted Images" / "Vorelle.log");
  EXPECT_NE(log.find("\r\n\r\n" + notice + "\r\n"), std::string::npos) << log;
}

// Names with control characters are shown escaped on the terminal.
TEST_F(ConvertCommandTest, ControlCharactersAreEscapedOnTheTerminal) {
  if (!HasOutputFormat("bmp")) GTEST_SKIP() << "BMP handler not registered yet";
  std::string in = MakeBmp("x\x1B]0;owned\x07y.bmp");
  std::string out;
  EXPECT_EQ(Run("--formats bmp --output-dir " + Quote((Dir.Path() / "out").string()) + " " + Quote(in), &out), 0)
      << out;
  EXPECT_EQ(out.find('\x1B'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_NE(out.find("x\\x1B]0;owned\\x07y.bmp"), std::string::npos) << out;
}

// The output settings on the command line: each sets its stored values for
// one run, --save stores them, --list-formats shows them, and they reach
// the files written.
TEST_F(ConvertCommandTest, OutputSettingsForOneRunAndSaved) {
  if (!HasOutputFormat("jpg") || !HasOutputFormat("png")) GTEST_SKIP() << "JPEG or PNG handler not registered yet";
  std::string out;
  struct {
    const char* Args;
    int Status;
    const char* Shown;  // a line part --list-formats shows, or the error
  } cases[] = {
      {"--quality 85", 0, "Jpeg.Quality         85 "},
      {"--quality 85", 0, "Jp2.Quality          85 "},
      {"--quality 85", 0, "Mng.Quality          85 "},
      {"--png-level 6", 0, "Png.CompressLevel    6 "},
      {"--resize 800x600", 0, "Resize.Width         800 "},
      {"--resize 800x600", 0, "Resize.Mode          Fit within "},
      {"--resize 25%", 0, "Resize.Percent       25 "},
      {"--background '#FF8000'", 0, "Background.Color     #FF8000 "},
      {"--background white", 0, "Background.Flatten   Flatten onto a colour "},
      {"--dither", 0, "Indexed.Dithering    Floyd-Steinberg "},
      {"--option 133=2", 0, "Jpeg.Subsampling     4:4:4 "},
      {"--set tiff.compression=3", 0, "Tiff.Compression     Deflate "},
      {"--quality 0", 2, "--quality needs a quality from 1 to 100"},
      {"--png-level 10", 2, "--png-level needs a level from 0 to 9"},
      {"--resize 10x", 2, "--resize needs WxH"},
      {"--resize 0%", 2, "--resize needs WxH"},
      {"--background purple-ish", 2, "--background needs a colour"},
      {"--set Jpeg.Quality=101", 2, "--set Jpeg.Quality needs a value from 1 to 100"},
      {"--set Nothing=1", 2, "--set needs NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    EXPECT_EQ(Run(std::string("--list-formats ") + c.Args, &out), c.Status);
    EXPECT_NE(out.find(c.Shown), std::string::npos) << out;
  }
  // Nothing of that was stored; the defaults keep the program's outputs.
  ASSERT_EQ(Run("--list-formats", &out), 0);
  EXPECT_NE(out.find("Jpeg.Quality         100 "), std::string::npos) << out;
  EXPECT_NE(out.find("Png.CompressLevel    0 "), std::string::npos) << out;
  EXPECT_NE(out.find("Resize.Mode          No resize "), std::string::npos) << out;
  // --save stores exactly what was given.
  ASSERT_EQ(Run("--save --quality 70 --resize 50%", &out), 0) << out;
  std::string s = Settings();
  for (const char* line : {"\nJpeg.Quality=int:70\n", "\nJng.Quality=int:70\n", "\nResize.Mode=int:2\n",
                           "\nResize.Percent=int:50\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line << s;
  EXPECT_EQ(s.find("Png.CompressLevel"), std::string::npos) << s;
  // A later run resizes with what was stored; the command line wins for one run.
  std::string in = MakeBmp("r.bmp", 64, 48);
  ASSERT_EQ(Run("--formats png --output-dir " + Quote((Dir.Path() / "a").string()) + " " + Quote(in), &out), 0) << out;
  ASSERT_EQ(Run("--formats png --resize 16x16 --output-dir " + Quote((Dir.Path() / "b").string()) + " " + Quote(in), &out),
            0)
      << out;
  for (auto [sub, w, h] : {std::tuple{"a", 32, 24}, std::tuple{"b", 16, 12}}) {
    Imaging::TImageData image;
    Imaging::ResetImage(image);
    ASSERT_TRUE(Imaging::ReadImageFile((Dir.Path() / sub / "Converted Images" / "r.bmp" / "r.png").string(), image));
    EXPECT_EQ(image.Width, w) << sub;
    EXPECT_EQ(image.Height, h) << sub;
    Imaging::ReleaseImage(image);
  }
}

// WebP files made by the peer tools with their options go through the
// command into PNG and lossless WebP: both equal dwebp's decode (Pillow's
// first composed frame for animations). A fresh user's run writes no WebP.
TEST_F(ConvertCommandTest, PeerWebPFilesConvertAsThePeersDecodeThem) {
  if (!HasOutputFormat("webp") || !HasOutputFormat("png")) GTEST_SKIP() << "WebP or PNG handler not registered yet";
  for (const char* tool : {"cwebp", "dwebp", "img2webp", "gif2webp", "convert"})
    if (!TestSupport::HaveProgram(tool)) GTEST_SKIP() << "peer tool " << tool << " is not installed";
  std::string list;
  ASSERT_EQ(Run("--list-formats", &list), 0);
  EXPECT_NE(list.find("[ ] webp WebP Image (webp)\n"), std::string::npos) << list;
  EXPECT_NE(list.find("[x] png "), std::string::npos) << list;

  fs::path in = Dir.Path() / "in";
  fs::create_directories(in);
  std::string src = (in / "src.png").string();
  ASSERT_EQ(TestSupport::RunCommand("convert -size 67x41 gradient:red-blue -alpha set -channel A -fx 'i/w' " +
                                    Quote(src) + " 2>/dev/null"),
            0);
  std::string opaque = (in / "opaque.png").string();
  ASSERT_EQ(TestSupport::RunCommand("convert -seed 3 -size 67x41 plasma:fractal " + Quote(opaque) + " 2>/dev/null"), 0);
  // name -> command making it; animated ones are compared with Pillow.
  const std::vector<std::tuple<std::string, std::string, bool>> files = {
      {"lossless.webp", "cwebp -quiet -lossless -exact SRC -o OUT", false},
      {"lossless-z9.webp", "cwebp -quiet -z 9 OPQ -o OUT", false},
      {"near.webp", "cwebp -quiet -near_lossless 40 OPQ -o OUT", false},
      {"lossy.webp", "cwebp -quiet -q 80 OPQ -o OUT", false},
      {"lossy-alpha.webp", "cwebp -quiet -q 60 -alpha_q 50 SRC -o OUT", false},
      {"sharp.webp", "cwebp -quiet -sharp_yuv -m 6 -q 95 SRC -o OUT", false},
      {"tiny.webp", "cwebp -quiet -size 600 -pass 4 OPQ -o OUT", false},
      {"noalpha.webp", "cwebp -quiet -noalpha SRC -o OUT", false},
      {"anim.webp", "img2webp -mixed SRC -d 40 OPQ -o OUT >/dev/null 2>&1", true},
      {"gif.webp", "convert OPQ SRC -loop 0 IN/a.gif && gif2webp -quiet -lossy IN/a.gif -o OUT", true},
  };
  std::string args;
  for (const auto& [name, command, animated] : files) {
    std::string cmd = command;
    auto put = [&](const std::string& Key, const std::string& Value) {
      for (size_t at; (at = cmd.find(Key)) != std::string::npos;) cmd.replace(at, Key.size(), Value);
    };
    put("SRC", Quote(src));
    put("OPQ", Quote(opaque));
    put("OUT", Quote((in / name).string()));
    put("IN", in.string());
    ASSERT_EQ(TestSupport::RunCommand(cmd), 0) << cmd;
    args += " " + Quote((in / name).string());
  }
  fs::path out = Dir.Path() / "out";
  std::string text;
  ASSERT_EQ(Run("--formats png,webp --option 151=1 --output-dir " + Quote(out.string()) + args, &text), 0) << text;
  for (const auto& [name, command, animated] : files) {
    SCOPED_TRACE(name);
    fs::path dir = out / "Converted Images" / name;
    std::string stem = fs::path(name).stem().string();
    std::string peer = (dir / "peer.pam").string();
    std::string from = (in / name).string();
    if (animated) {
      if (!TestSupport::HavePillow()) continue;
      ASSERT_EQ(TestSupport::RunCommand(TestSupport::PillowPython() +
                                        " -c 'import sys\nfrom PIL import Image\nImage.open(sys.argv[1])"
                                        ".convert(\"RGBA\").save(sys.argv[2])' " +
                                        Quote(from) + " " + Quote((dir / "peer.png").string())),
                0);
      peer = (dir / "peer.png").string();
    } else {
      ASSERT_EQ(TestSupport::RunCommand("dwebp -quiet -pam " + Quote(from) + " -o " + Quote(peer)), 0);
    }
    int32_t w1, h1, w2, h2, w3, h3;
    std::vector<uint8_t> expect, png, webp;
    ASSERT_TRUE(TestSupport::PeerDecodeRGBA(peer, w1, h1, expect));
    ASSERT_TRUE(TestSupport::OwnDecodeRGBA((dir / (stem + ".png")).string(), w2, h2, png));
    ASSERT_TRUE(TestSupport::OwnDecodeRGBA((dir / (stem + ".webp")).string(), w3, h3, webp));
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(h1, h2);
    EXPECT_TRUE(expect == png);
    EXPECT_TRUE(expect == webp);
  }
}

// A JPEG converted to jxl is recompressed from its own data: djxl rebuilds
// the very same JPEG file. Resized, or with the recompression switched off,
// it is encoded from its pixels instead. The JPEG XL settings show in
// --list-formats and are checked on the command line; a PNG written
// losslessly decodes in djxl to the PNG's pixels.
TEST_F(ConvertCommandTest, JpegToJxlRebuildsTheOriginalJpeg) {
  if (!HasOutputFormat("jxl")) GTEST_SKIP() << "JPEG XL handler not registered yet";
  REQUIRE_PROGRAM("djxl");
  REQUIRE_PROGRAM("convert");
  std::string out;
  ASSERT_EQ(Run("--list-formats", &out), 0);
  EXPECT_NE(out.find("[ ] jxl  JPEG XL Image (jxl)\n"), std::string::npos) << out;
  for (const char* line : {"Jxl.Quality          90 ", "Jxl.Effort           7 ", "Jxl.Lossless         off ",
                           "Jxl.TranscodeJpeg    on ", "Jxl.Distance         From the quality "})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_EQ(Run("--list-formats --set Jxl.Effort=10", &out), 2);
  EXPECT_NE(out.find("--set Jxl.Effort needs a value from 1 to 9"), std::string::npos) << out;

  const fs::path in = Dir.Path() / "in";
  fs::create_directories(in);
  ASSERT_EQ(TestSupport::RunCommand("convert -size 96x64 plasma:fractal -seed 5 -quality 83 -sampling-factor 2x2 " +
                                    Quote((in / "photo.jpg").string())),
            0);
  ASSERT_EQ(TestSupport::RunCommand("convert -size 40x30 gradient:red-blue -alpha set -channel A -fx 'i/w' " +
                                    Quote((in / "alpha.png").string())),
            0);
  const std::vector<uint8_t> original = TestSupport::ReadFileBytes(in / "photo.jpg");
  const struct {
    const char* Args;
    bool SameJpeg;
    int32_t Width;
  } cases[] = {{"", true, 96}, {"--option 171=3", true, 96}, {"--resize 50%", false, 48},
               {"--set Jxl.TranscodeJpeg=0", false, 96},
               // Recompressing a JPEG is lossless already.
               {"--option 172=1", true, 96}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    const fs::path outDir = Dir.Path() / ("out" + std::to_string(run++));
    ASSERT_EQ(Run(std::string("--formats jxl ") + c.Args + " --output-dir " + Quote(outDir.string()) + " " +
                      Quote((in / "photo.jpg").string()) + " " + Quote((in / "alpha.png").string()),
                  &out),
              0)
        << out;
    const fs::path jxl = outDir / "Converted Images" / "photo.jpg" / "photo.jxl";
    const fs::path back = outDir / "back.jpg";
    const int rc = TestSupport::RunCommand("djxl " + Quote(jxl.string()) + " " + Quote(back.string()) + " >/dev/null 2>&1");
    if (c.SameJpeg) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(TestSupport::ReadFileBytes(back), original);
    } else if (rc == 0) {
      EXPECT_NE(TestSupport::ReadFileBytes(back), original);
    }
    Imaging::TImageData image;
    Imaging::ResetImage(image);
    ASSERT_TRUE(Imaging::ReadImageFile(jxl.string(), image));
    EXPECT_EQ(image.Width, c.Width);
    Imaging::ReleaseImage(image);
    // The PNG with alpha: lossless when asked, djxl's decode equal to ours.
    const fs::path alpha = outDir / "Converted Images" / "alpha.png" / "alpha.jxl";
    ASSERT_EQ(TestSupport::RunCommand("djxl " + Quote(alpha.string()) + " " + Quote((outDir / "a.png").string()) +
                                      " >/dev/null 2>&1"),
              0);
    int32_t w1, h1, w2, h2, w3, h3;
    std::vector<uint8_t> source, peer, ours;
    ASSERT_TRUE(TestSupport::OwnDecodeRGBA((in / "alpha.png").string(), w1, h1, source));
    ASSERT_TRUE(TestSupport::OwnDecodeRGBA((outDir / "a.png").string(), w2, h2, peer));
    ASSERT_TRUE(TestSupport::OwnDecodeRGBA(alpha.string(), w3, h3, ours));
    EXPECT_TRUE(peer == ours);
    if (std::string(c.Args) == "--option 172=1") EXPECT_TRUE(source == ours);
  }
}

// A camera JPEG stored sideways (EXIF orientation 6) with date, camera,
// GPS and a profile: by default it is turned upright, the log says so, and
// exiftool reads Orientation 1 and the same tags from the output;
// --no-auto-orient keeps the pixels and the tag; --strip drops EXIF but keeps
// the profile; --to-srgb converts what goes to a format without a profile
// and leaves the others alone; the flags show in --list-formats and --save
// stores them.
TEST_F(ConvertCommandTest, MetadataOptionsDriveTheRun) {
  if (!HasOutputFormat("jpg") || !HasOutputFormat("bmp") || !HasOutputFormat("png"))
    GTEST_SKIP() << "JPEG, BMP or PNG handler not registered yet";
  for (const char* tool : {"exiftool", "convert"})
    if (!TestSupport::HaveProgram(tool)) GTEST_SKIP() << "peer tool " << tool << " is not installed";
  const std::string in = (Dir.Path() / "cam.jpg").string();
  ASSERT_EQ(TestSupport::RunCommand("convert -size 40x30 plasma:fractal -seed 2 " + Quote(in) +
                                    " && exiftool -q -overwrite_original -n -Orientation=6 -Make=Maker "
                                    "-DateTimeOriginal='2022:02:03 04:05:06' -GPSLatitude=1.5 -GPSLatitudeRef=N "
                                    "'-ICC_Profile<=/usr/share/color/icc/ghostscript/esrgb.icc' " + Quote(in)),
            0);
  struct {
    const char* Args;
    int Width, Height;
    const char* Tags;  // exiftool -s -s -n of the JPEG output
    bool LogTurned;
  } cases[] = {
      {"", 30, 40, "Make: Maker\nDateTimeOriginal: 2022:02:03 04:05:06\nGPSLatitude: 1.5\nOrientation: 1\n", true},
      {"--no-auto-orient", 40, 30, "Make: Maker\nDateTimeOriginal: 2022:02:03 04:05:06\nGPSLatitude: 1.5\nOrientation: 6\n",
       false},
      {"--strip", 30, 40, "", true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    const fs::path outDir = Dir.Path() / ("out" + std::to_string(run++));
    std::string out;
    ASSERT_EQ(Run(std::string("--formats jpg,png ") + c.Args + " --output-dir " + Quote(outDir.string()) + " " + Quote(in),
                  &out),
              0)
        << out;
    const fs::path folder = outDir / "Converted Images" / "cam.jpg";
    Imaging::TImageData image;
    Imaging::ResetImage(image);
    ASSERT_TRUE(Imaging::ReadImageFile((folder / "cam.png").string(), image));
    EXPECT_EQ(image.Width, c.Width);
    EXPECT_EQ(image.Height, c.Height);
    Imaging::ReleaseImage(image);
    std::string tags;
    TestSupport::RunCommand("exiftool -s -s -n -Make -DateTimeOriginal -GPSLatitude -Orientation " +
                                Quote((folder / "cam.jpg").string()),
                            &tags);
    EXPECT_EQ(tags, c.Tags);
    std::string profile, given;
    TestSupport::RunCommand("exiftool -b -icc_profile " + Quote((folder / "cam.png").string()), &profile);
    TestSupport::RunCommand("exiftool -b -icc_profile " + Quote(in), &given);
    EXPECT_EQ(profile, given) << "the profile stays with every option";
    const std::string log = ReadText(outDir / "Converted Images" / "Vorelle.log");
    const std::string turned =
        "Processing image file: \"cam.jpg\"\r\nThe picture was turned upright from the camera's orientation (EXIF "
        "orientation 6).\r\n";
    EXPECT_EQ(log.find(turned) != std::string::npos, c.LogTurned) << log;
  }
  // --to-srgb changes the BMP (no profile there) and not the PNG.
  std::string out;
  ASSERT_EQ(Run("--formats bmp,png --output-dir " + Quote((Dir.Path() / "plain").string()) + " " + Quote(in), &out), 0);
  ASSERT_EQ(Run("--formats bmp,png --to-srgb --output-dir " + Quote((Dir.Path() / "srgb").string()) + " " + Quote(in), &out),
            0);
  auto bytes = [&](const char* Sub, const char* Name) {
    return TestSupport::ReadFileBytes(Dir.Path() / Sub / "Converted Images" / "cam.jpg" / Name);
  };
  EXPECT_NE(bytes("plain", "cam.bmp"), bytes("srgb", "cam.bmp"));
  EXPECT_EQ(bytes("plain", "cam.png"), bytes("srgb", "cam.png"));
  // The options are listed and stored under their own names.
  ASSERT_EQ(Run("--list-formats --strip --to-srgb --no-auto-orient", &out), 0);
  for (const char* line : {"Metadata.AutoOrient  off", "Metadata.Keep        off", "Metadata.ToSRGB      on"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  ASSERT_EQ(Run("--save --strip", &out), 0) << out;
  EXPECT_NE(Settings().find("\nMetadata.Keep=int:0\n"), std::string::npos) << Settings();
  EXPECT_EQ(Settings().find("Metadata.AutoOrient"), std::string::npos) << Settings();
}

// A camera JPEG converted to jxl is recompressed from its own data only when
// nothing the user asked for changes it: turned upright, or with its EXIF
// and XMP left out, it is written from its pixels with the metadata as it
// stands after that (djxl then cannot rebuild the JPEG). The profile goes
// along in every case.
TEST_F(ConvertCommandTest, CameraJpegToJxlRecompressesOnlyWhenUnchanged) {
  if (!HasOutputFormat("jxl")) GTEST_SKIP() << "JPEG XL handler not registered yet";
  for (const char* tool : {"exiftool", "convert", "djxl"})
    if (!TestSupport::HaveProgram(tool)) GTEST_SKIP() << "peer tool " << tool << " is not installed";
  const std::string in = (Dir.Path() / "cam.jpg").string();
  ASSERT_EQ(TestSupport::RunCommand("convert -size 40x30 plasma:fractal -seed 2 " + Quote(in) +
                                    " && exiftool -q -overwrite_original -n -Orientation=6 -Make=Maker "
                                    "-XMP-dc:Title=Hi '-ICC_Profile<=/usr/share/color/icc/ghostscript/esrgb.icc' " +
                                    Quote(in)),
            0);
  Imaging::TImageMetadata given;
  {
    Imaging::TImageData image;
    Imaging::ResetImage(image);
    Imaging::TMetadataScope scope;
    ASSERT_TRUE(Imaging::ReadImageFile(in, image));
    given = scope.Loaded;
    Imaging::ReleaseImage(image);
  }
  ASSERT_FALSE(given.Icc.empty());
  const std::vector<uint8_t> original = TestSupport::ReadFileBytes(in);
  const struct {
    const char* Args;
    bool SameJpeg;
    int32_t Orientation;  // of the EXIF read back; 0 for none
    bool Xmp;
  } cases[] = {{"", false, 1, true},
               {"--no-auto-orient", true, 6, true},
               {"--strip", false, 0, false},
               {"--strip --no-auto-orient", false, 0, false}};
  // Lossless: libjxl keeps a profile's bytes only then (a lossy file keeps
  // the colours, and decodes to sRGB where it has no name for them).
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    const fs::path outDir = Dir.Path() / ("out" + std::to_string(run++));
    std::string out;
    ASSERT_EQ(Run(std::string("--formats jxl --option 172=1 ") + c.Args + " --output-dir " + Quote(outDir.string()) +
                      " " + Quote(in),
                  &out),
              0)
        << out;
    const fs::path jxl = outDir / "Converted Images" / "cam.jpg" / "cam.jxl";
    const fs::path back = outDir / "back.jpg";
    const int rc = TestSupport::RunCommand("djxl " + Quote(jxl.string()) + " " + Quote(back.string()) + " >/dev/null 2>&1");
    if (c.SameJpeg) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(TestSupport::ReadFileBytes(back), original);
    } else if (rc == 0) {
      EXPECT_NE(TestSupport::ReadFileBytes(back), original);
    }
    Imaging::TImageData image;
    Imaging::ResetImage(image);
    Imaging::TMetadataScope scope;
    ASSERT_TRUE(Imaging::ReadImageFile(jxl.string(), image));
    EXPECT_EQ(scope.Loaded.Exif.empty(), c.Orientation == 0);
    if (c.Orientation) {
      EXPECT_EQ(Imaging::ExifOrientation(scope.Loaded.Exif), c.Orientation);
    }
    EXPECT_EQ(!scope.Loaded.Xmp.empty(), c.Xmp);
    EXPECT_EQ(scope.Loaded.Icc, given.Icc);
    Imaging::ReleaseImage(image);
  }
}

// A file without metadata converts to the same bytes whatever the metadata
// options say.
TEST_F(ConvertCommandTest, FilesWithoutMetadataIgnoreTheMetadataOptions) {
  if (!HasOutputFormat("jpg") || !HasOutputFormat("png") || !HasOutputFormat("tif"))
    GTEST_SKIP() << "JPEG, PNG or TIFF handler not registered yet";
  const std::string in = MakeBmp("plain.bmp", 33, 21);
  std::vector<std::vector<uint8_t>> first;
  int run = 0;
  for (const char* args : {"", "--strip --to-srgb --no-auto-orient"}) {
    const fs::path outDir = Dir.Path() / ("o" + std::to_string(run++));
    std::string out;
    ASSERT_EQ(Run(std::string("--formats jpg,png,tif ") + args + " --output-dir " + Quote(outDir.string()) + " " + Quote(in),
                  &out),
              0)
        << out;
    std::vector<std::vector<uint8_t>> files;
    for (const char* name : {"plain.jpg", "plain.png", "plain.tif"})
      files.push_back(TestSupport::ReadFileBytes(outDir / "Converted Images" / "plain.bmp" / name));
    if (first.empty())
      first = files;
    else
      EXPECT_EQ(files, first);
  }
}

// A palette PNG with a colour profile converts to sRGB for a BMP too (as
// RGB); a gray one keeps its pixels.
TEST_F(ConvertCommandTest, ToSRGBConvertsPalettePicturesAsRGB) {
  if (!HasOutputFormat("png") || !HasOutputFormat("bmp")) GTEST_SKIP() << "PNG or BMP handler not registered yet";
  for (const char* tool : {"exiftool", "convert"})
    if (!TestSupport::HaveProgram(tool)) GTEST_SKIP() << "peer tool " << tool << " is not installed";
  const std::string profile = "/usr/share/color/icc/ghostscript/esrgb.icc";
  if (!fs::exists(profile)) GTEST_SKIP() << "no RGB profile at " << profile;
  const std::string in = (Dir.Path() / "pal.png").string();
  ASSERT_EQ(TestSupport::RunCommand("convert -size 24x16 plasma:fractal -seed 4 -colors 16 png8:" + Quote(in) +
                                    " && exiftool -q -overwrite_original " + Quote("-ICC_Profile<=" + profile) + " " +
                                    Quote(in)),
            0);
  std::string out;
  ASSERT_EQ(Run("--formats bmp --output-dir " + Quote((Dir.Path() / "plain").string()) + " " + Quote(in), &out), 0);
  ASSERT_EQ(Run("--formats bmp --to-srgb --output-dir " + Quote((Dir.Path() / "srgb").string()) + " " + Quote(in), &out), 0);
  Imaging::TImageData plain, srgb;
  Imaging::ResetImage(plain);
  Imaging::ResetImage(srgb);
  ASSERT_TRUE(Imaging::ReadImageFile((Dir.Path() / "plain" / "Converted Images" / "pal.png" / "pal.bmp").string(), plain));
  ASSERT_TRUE(Imaging::ReadImageFile((Dir.Path() / "srgb" / "Converted Images" / "pal.png" / "pal.bmp").string(), srgb));
  ASSERT_TRUE(Imaging::ChangeImageFormat(plain, Imaging::fmtR8G8B8));
  ASSERT_TRUE(Imaging::ChangeImageFormat(srgb, Imaging::fmtR8G8B8));
  ASSERT_EQ(plain.Size, srgb.Size);
  EXPECT_NE(0, std::memcmp(plain.Bits, srgb.Bits, size_t(plain.Size)));
  Imaging::ReleaseImage(plain);
  Imaging::ReleaseImage(srgb);
}

// The command starts with the libraries it calls: not Qt (and the ICU
// libraries Qt brings, whose loading costs more than the rest of its start).
TEST(ConvertCommandStart, LoadsNoQtLibrary) {
  REQUIRE_PROGRAM("readelf");
  std::string out;
  ASSERT_EQ(TestSupport::RunCommand("readelf -d " + Quote(CommandPath().string()), &out), 0);
  EXPECT_NE(out.find("[libjpeg.so"), std::string::npos) << out;
  EXPECT_EQ(out.find("libQt"), std::string::npos) << out;
  EXPECT_EQ(out.find("libicu"), std::string::npos) << out;
}
