/*
 * Keeps one user's settings in a text file made of [key] sections with typed name=type:value
 * lines, and offers registry-like calls: open a key, read and write string or integer values, then
 * close it. OpenKey reloads the file. Writes go both into the in-memory keys and into a pending
 * list; CloseKey reads the file again and replays the pending writes before storing, so values
 * another program changed in the meantime survive. Store writes a temporary file beside the
 * target, syncs it and renames it into place. A file that cannot be read makes the object
 * read-only, and one that cannot be parsed is renamed aside; both leave a message for
 * TakeProblems.
 */
#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace Vorelle {

namespace {

// Put at the top of every stored file. Parse skips lines that start with '#', so the header does
// not disturb a reload.
const char* const FileHeader =
    "# Vorelle settings of this user. One [key] section per settings key; each\n"
    "# value is name=type:value, type \"str\" (text) or \"int\" (32-bit integer).\n";

char Lower(char C) { return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C; }

// Key and value names match without regard to ASCII case, so "Quality" and "QUALITY" name the same
// value.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

// "\A\B\" and "A\B" name the same key.
std::string NormalizeKey(const std::string& Key) {
  // A key made only of backslashes trims down to empty, which both Parse and OpenKey reject.
  size_t b = 0, e = Key.size();
  while (b < e && Key[b] == '\\') ++b;
  while (e > b && Key[e - 1] == '\\') --e;
  return Key.substr(b, e - b);
}

std::string InvalidType(const std::string& Name) { return "Invalid data type for '" + Name + "'"; }

// Writes the byte as "\x" followed by two upper-case digits; 0x1F becomes "\x1F".
void AppendHex(std::string& Out, unsigned char C) {
  static const char digits[] = "0123456789ABCDEF";
  Out += "\\x";
  Out += digits[C >> 4];
  Out += digits[C & 15];
}

// The backslash is doubled so that Unescape can tell it from an escape. Control bytes become \n,
// \r, \t or \xHH. In names, '=', '[', '#' and ';' are hex-escaped too, so that a name can neither
// end early at '=' nor start a line that Parse would read as a key or a comment: "a=b" is written
// as "a\x3Db". Bytes of 0x80 and above pass unchanged.
std::string Escape(const std::string& S, bool IsName) {
  std::string out;
  for (char ch : S) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '\r')
      out += "\\r";
    else if (ch == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F || (IsName && (ch == '=' || ch == '[' || ch == '#' || ch == ';')))
      AppendHex(out, c);
    else
      out += ch;
  }
  return out;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Load catches this exception and treats the file as damaged; the message names the 1-based line
// number.
[[noreturn]] void ParseFault(size_t Line, const std::string& What) {
  throw ERegistryException("line " + std::to_string(Line) + ": " + What);
}

// Unescapes S[From, To); for a name, stops at the first unescaped '=' and
// sets Stop to its position.
std::string Unescape(const std::string& S, size_t From, size_t To, size_t Line, size_t* Stop) {
  std::string out;
  for (size_t i = From; i < To; ++i) {
    char ch = S[i];
    // A raw '=' stops the name, but an escaped "\x3D" only adds '=' to the name. In a value (Stop
    // is null), every '=' is kept as text.
    if (Stop && ch == '=') {
      *Stop = i;
      return out;
    }
    if (ch != '\\') {
      out += ch;
      continue;
    }
    // A backslash as the last character is an error rather than being read past To.
    if (++i >= To) ParseFault(Line, "escape at the end of the line");
    switch (S[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // Each digit is checked against To, so "\x4" at the end of a line is a fault and not a
        // read beyond the range.
        int hi = i + 1 < To ? HexDigit(S[i + 1]) : -1;
        int lo = i + 2 < To ? HexDigit(S[i + 2]) : -1;
        if (hi < 0 || lo < 0) ParseFault(Line, "bad \\x escape");
        out += char(hi * 16 + lo);
        i += 2;
        break;
      }
      default: ParseFault(Line, std::string("unknown escape \\") + S[i]);
    }
  }
  // Reaching To while reading a name means no raw '=' was found; npos tells Parse to report
  // "missing '='".
  if (Stop) *Stop = std::string::npos;
  return out;
}

std::string SystemError(int Code) { return std::strerror(Code); }

// Local time in the form year, month, day, dash, hours, minutes, seconds. It has only one-second
// resolution, so Load adds a counter when that name is already taken.
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is an absolute path; an empty or relative value falls back
// to $HOME/.config. The result is empty when neither variable gives an absolute path.
std::string UserConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  // Without a home folder there is no place of this user's own: the current
  // folder may belong to anyone.
  if (!home || home[0] != '/') return std::string();
  return std::string(home) + "/.config";
}

// An empty folder gives an empty path, which Load turns into read-only defaults.
std::string UserSettingsPath() {
  std::string folder = UserConfigFolder();
  return folder.empty() ? std::string() : folder + "/vorelle/settings.conf";
}

TSettingsFile::TSettingsFile(std::string FileName) : FFileName(std::move(FileName)) {}

// CloseKey may load and store the file and can throw from Store; an exception must not leave a
// destructor.
TSettingsFile::~TSettingsFile() {
  try {
    CloseKey();
  } catch (...) {
    // Nothing can be reported from here; the earlier file stays as it was.
  }
}

// Key names are written without escaping; OpenKey and Parse keep brackets and line breaks out of
// them. A key "Output" holding Quality=90 becomes "[Output]\nQuality=int:90\n", which Parse reads
// back as the same key and value.
std::string TSettingsFile::Format(const std::vector<TKey>& Keys) {
  std::string out = FileHeader;
  for (const TKey& key : Keys) {
    out += "\n[" + key.Name + "]\n";
    for (const TValue& v : key.Values) {
      out += Escape(v.Name, true);
      if (v.Type == TRegDataType::rdInteger)
        out += "=int:" + std::to_string(v.Integer) + "\n";
      else
        out += "=str:" + Escape(v.Text, false) + "\n";
    }
  }
  return out;
}

// Splits the text at '\n' and drops a trailing '\r', so CRLF files parse too. Blank lines and
// lines starting with '#' or ';' are skipped. Parsing stops with an ERegistryException at the
// first bad line. A key given twice is merged, and a repeated value name takes the later line's
// type and value in the earlier position.
std::vector<TSettingsFile::TKey> TSettingsFile::Parse(const std::string& Text) {
  std::vector<TKey> keys;
  size_t current = 0;
  size_t lineNo = 0;
  for (size_t pos = 0; pos < Text.size();) {
    size_t end = Text.find('\n', pos);
    if (end == std::string::npos) end = Text.size();
    // Every physical line is counted, comments included, so fault messages match what an editor
    // shows.
    ++lineNo;
    size_t lineEnd = end;
    if (lineEnd > pos && Text[lineEnd - 1] == '\r') --lineEnd;
    std::string line = Text.substr(pos, lineEnd - pos);
    // On a last line without '\n', end is Text.size(), so pos moves past the end and the loop
    // stops.
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[]" passes this check but trims to an empty name, which is reported next.
      if (line.back() != ']') ParseFault(lineNo, "unclosed key name");
      std::string name = NormalizeKey(line.substr(1, line.size() - 2));
      if (name.empty()) ParseFault(lineNo, "empty key name");
      current = keys.size();
      for (size_t k = 0; k < keys.size(); ++k)
        if (SameName(keys[k].Name, name)) current = k;  // a key given twice gathers its values
      if (current == keys.size()) keys.push_back(TKey{name, {}});
      continue;
    }
    if (keys.empty()) ParseFault(lineNo, "value outside of a key");
    size_t eq = std::string::npos;
    TValue v;
    // From is 0, so the '=' position that Unescape returns is also an index into line.
    v.Name = Unescape(line, 0, line.size(), lineNo, &eq);
    if (eq == std::string::npos) ParseFault(lineNo, "missing '='");
    if (v.Name.empty()) ParseFault(lineNo, "empty value name");
    // compare on a rest shorter than four characters returns nonzero, so "str" with no colon
    // counts as an unknown type.
    std::string rest = line.substr(eq + 1);
    if (rest.compare(0, 4, "str:") == 0) {
      v.Type = TRegDataType::rdString;
      v.Text = Unescape(rest, 4, rest.size(), lineNo, nullptr);
    } else if (rest.compare(0, 4, "int:") == 0) {
      v.Type = TRegDataType::rdInteger;
      std::string digits = rest.substr(4);
      char* stop = nullptr;
      errno = 0;
      // strtoll reads base 10, and the whole rest must be used. It must not overflow (ERANGE), and
      // the result must fit 32 bits. A leading space is refused on its own because strtoll would
      // skip it. "int:-5" gives -5, while "int:12x" and "int:3000000000" are faults.
      long long n = digits.empty() ? 0 : std::strtoll(digits.c_str(), &stop, 10);
      if (digits.empty() || *stop != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX || digits[0] == ' ')
        ParseFault(lineNo, "bad 32-bit integer \"" + digits + "\"");
      v.Integer = int32_t(n);
    } else {
      ParseFault(lineNo, "unknown value type");
    }
    TKey& key = keys[current];
    bool replaced = false;
    // Unlike SetValue, this assignment also takes the later line's spelling of the name.
    for (TValue& old : key.Values)
      if (SameName(old.Name, v.Name)) {
        old = v;
        replaced = true;
      }
    if (!replaced) key.Values.push_back(std::move(v));
  }
  return keys;
}

// Always clears the keys first. An empty file name gives read-only defaults. A missing file gives
// no keys but stays writable, and the file is created by the first Store. Any other open, stat or
// read failure goes through CannotRead. A file that is too large or cannot be parsed is moved
// aside. Each OpenKey and CloseKey calls this, so each sees the file as it is on disk at that
// moment.
void TSettingsFile::Load() {
  FKeys.clear();
  if (FFileName.empty()) {
    // The message is added only on the first call; later calls find FReadOnly already set and stay
    // silent.
    if (!FReadOnly)
      FProblems.push_back("Neither HOME nor XDG_CONFIG_HOME names a folder for the settings; default settings are used "
                          "and nothing will be saved.");
    FReadOnly = true;
    return;
  }
  // Opened without blocking: a FIFO in place of the file must not hang the
  // program.
  int fd = ::open(FFileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // no file yet: no keys
    CannotRead(SystemError(errno));
    return;
  }
  std::string text;
  int failure = 0;
  bool tooLarge = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    CannotRead("not a regular file");
    return;
  } else if (st.st_size > MaxSettingsFileSize) {
    tooLarge = true;
  } else {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried instead of being treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        break;
      }
      if (n == 0) break;
      text.append(buffer, size_t(n));
      // The size is checked again after each chunk, because the file can grow after fstat.
      if (text.size() > size_t(MaxSettingsFileSize)) {
        tooLarge = true;  // grew while being read
        break;
      }
    }
  }
  ::close(fd);
  // An I/O failure leaves the file in place and makes the object read-only, unlike a parse
  // failure, which moves the file aside.
  if (failure) {
    CannotRead(SystemError(failure));
    return;
  }
  // A byte order mark of UTF-8 some editors put first.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  try {
    // Thrown into the same handler, so an oversized file is moved aside just like an unparseable
    // one.
    if (tooLarge) throw ERegistryException("larger than 1 MiB");
    FKeys = Parse(text);
  } catch (const ERegistryException& e) {
    FKeys.clear();
    // Keep the damaged file for the user to look at; never write over it.
    std::string aside = FFileName + ".damaged-" + Timestamp();
    std::error_code ec;
    // symlink_status counts a dangling link as taken. Up to 999 numbered suffixes are tried after
    // the plain timestamp name.
    for (int n = 1; fs::exists(fs::symlink_status(aside, ec)) && n < 1000; ++n)
      aside = FFileName + ".damaged-" + Timestamp() + "-" + std::to_string(n);
    // If the move fails, the object becomes read-only so that Store will never replace the damaged
    // file.
    if (std::rename(FFileName.c_str(), aside.c_str()) == 0) {
      FProblems.push_back("The settings file \"" + FFileName + "\" is damaged (" + e.what() + "). It was kept as \"" +
                          aside + "\" and default settings are used.");
    } else {
      FReadOnly = true;
      FProblems.push_back("The settings file \"" + FFileName + "\" is damaged (" + e.what() +
                          ") and could not be moved aside (" + SystemError(errno) +
                          "). Default settings are used and nothing will be saved.");
    }
  }
}

// Each call adds one message; any later Store throws because of the read-only flag.
void TSettingsFile::CannotRead(const std::string& Reason) {
  // Anything but a missing file is the user's file that could not be read
  // now: it is left alone, whatever this run does.
  FReadOnly = true;
  FProblems.push_back("The settings file \"" + FFileName + "\" cannot be read (" + Reason +
                      "); default settings are used and nothing will be saved.");
}

// Follows at most 40 links, which stops a cycle of links. A relative link is resolved against the
// folder of the link, so "settings.conf -> ../x.conf" gives "<folder>/../x.conf". A read error
// stops at the path reached so far. Renaming onto the target keeps the link itself in place.
std::string TSettingsFile::StoragePath() const {
  // A settings file that is a symbolic link stays one: its target is
  // replaced.
  fs::path target(FFileName);
  std::error_code ec;
  for (int depth = 0; depth < 40 && fs::is_symlink(target, ec); ++depth) {
    fs::path link = fs::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target.string();
}

// The temporary file lies in the same folder as the target, so the final rename replaces the file
// in one step on the same filesystem. mkstemp replaces XXXXXX to make a new, unique file. On any
// failure the temporary file is removed, the target is left as it was, and an exception is thrown.
void TSettingsFile::Store(const std::vector<TKey>& Keys) {
  if (FReadOnly) {
    if (FFileName.empty())
      throw ERegistryException("Neither HOME nor XDG_CONFIG_HOME names a folder for the settings; not saved.");
    throw ERegistryException("The settings file \"" + FFileName + "\" is kept as it is; not saved.");
  }
  const std::string storage = StoragePath();
  fs::path target(storage);
  std::error_code ec;
  // An error here is ignored; mkstemp then fails and reports it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string tmpl = storage + ".new-XXXXXX";
  // mkstemp rewrites the name in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw ERegistryException("Cannot write the settings file \"" + FFileName + "\": " + SystemError(errno));
  std::string text = Format(Keys);
  const char* p = text.data();
  size_t left = text.size();
  int failure = 0;
  // Handles partial writes and retries after EINTR until every byte is written or an error occurs.
  while (left > 0 && !failure) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
    } else {
      p += n;
      left -= size_t(n);
    }
  }
  // The contents are synced before the rename, so the new name never points at a file whose data
  // is not yet on disk.
  if (!failure && ::fsync(fd) != 0) failure = errno;
  // Only the first error is kept; a close error is reported only when nothing failed before it.
  if (::close(fd) != 0 && !failure) failure = errno;
  if (!failure && std::rename(name.data(), storage.c_str()) != 0) failure = errno;
  if (failure) {
    ::unlink(name.data());
    throw ERegistryException("Cannot write the settings file \"" + FFileName + "\": " + SystemError(failure));
  }
  // Make the rename itself durable.
  std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  // A failure to open or sync the folder is ignored, since the file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The pointer points into Keys and becomes invalid once Keys grows.
TSettingsFile::TKey* TSettingsFile::FindKey(std::vector<TKey>& Keys, const std::string& Name) {
  for (TKey& k : Keys)
    if (SameName(k.Name, Name)) return &k;
  return nullptr;
}

// Any open key is closed first, which flushes its writes and can throw from Store; this happens
// even when the new name is then rejected. Names with brackets or line breaks are refused because
// Format writes key names unescaped. A missing key is created and stored at once, but only when
// CanCreate is set and the file is writable; if storing fails, the new key is removed again and
// false is returned.
bool TSettingsFile::OpenKey(const std::string& Key, bool CanCreate) {
  CloseKey();
  std::string name = NormalizeKey(Key);
  if (name.empty() || name.find_first_of("[]\n\r") != std::string::npos) return false;
  Load();
  if (!FindKey(FKeys, name)) {
    if (!CanCreate || FReadOnly) return false;
    FKeys.push_back(TKey{name, {}});
    try {
      Store(FKeys);
    } catch (const ERegistryException&) {
      FKeys.pop_back();
      return false;
    }
  }
  FOpenKey = name;
  return true;
}

void TSettingsFile::CloseKey() {
  // FOpenKey is cleared before any file work, so even when Store throws, no key is left open and
  // the pending writes are gone.
  if (FOpenKey.empty()) return;
  std::string name = FOpenKey;
  FOpenKey.clear();
  if (FPending.empty()) return;
  // Moved out and then cleared, because the state of a moved-from vector is unspecified.
  std::vector<TValue> pending = std::move(FPending);
  FPending.clear();
  // Apply the writes to the file as it is now, so that values written by
  // another program since the key was opened are kept.
  Load();
  // The key may have been removed from the file by someone else since OpenKey; it is then added
  // again.
  TKey* key = FindKey(FKeys, name);
  if (!key) {
    FKeys.push_back(TKey{name, {}});
    key = &FKeys.back();
  }
  // Writes are replayed in the order they were made, so the last write of a name wins.
  for (const TValue& v : pending) SetValue(*key, v);
  Store(FKeys);
}

// Reads the keys as loaded by OpenKey plus this run's writes; the file is not read again here.
// Returns null when no key is open.
const TSettingsFile::TValue* TSettingsFile::FindValue(const std::string& Name) {
  if (FOpenKey.empty()) return nullptr;
  TKey* key = FindKey(FKeys, FOpenKey);
  if (!key) return nullptr;
  for (const TValue& v : key->Values)
    if (SameName(v.Name, Name)) return &v;
  return nullptr;
}

// Keeps the stored spelling of the name: writing "QUALITY" over a stored "Quality" changes only
// the value. Only the first match is replaced.
void TSettingsFile::SetValue(TKey& Key, const TValue& Value) {
  for (TValue& v : Key.Values)
    if (SameName(v.Name, Value.Name)) {
      std::string keepName = v.Name;
      v = Value;
      v.Name = keepName;
      return;
    }
  Key.Values.push_back(Value);
}

bool TSettingsFile::ValueExists(const std::string& Name) { return FindValue(Name) != nullptr; }

TRegDataType TSettingsFile::GetDataType(const std::string& Name) {
  const TValue* v = FindValue(Name);
  return v ? v->Type : TRegDataType::rdUnknown;
}

// A missing value and a value of the other type throw the same message; ValueExists and
// GetDataType let callers check first.
std::string TSettingsFile::ReadString(const std::string& Name) {
  const TValue* v = FindValue(Name);
  if (!v || v->Type != TRegDataType::rdString) throw ERegistryException(InvalidType(Name));
  return v->Text;
}

int32_t TSettingsFile::ReadInteger(const std::string& Name) {
  const TValue* v = FindValue(Name);
  if (!v || v->Type != TRegDataType::rdInteger) throw ERegistryException(InvalidType(Name));
  return v->Integer;
}

void TSettingsFile::WriteString(const std::string& Name, const std::string& Value) {
  if (FOpenKey.empty()) throw ERegistryException("No settings key is open for writing '" + Name + "'");
  // OpenKey made sure the open key exists in FKeys, so FindKey finds it. The write is visible to
  // reads at once, but the file changes only when CloseKey runs.
  TValue v{Name, TRegDataType::rdString, Value, 0};
  SetValue(*FindKey(FKeys, FOpenKey), v);
  FPending.push_back(std::move(v));
}

void TSettingsFile::WriteInteger(const std::string& Name, int32_t Value) {
  if (FOpenKey.empty()) throw ERegistryException("No settings key is open for writing '" + Name + "'");
  // Same as WriteString; the unused text field stays empty.
  TValue v{Name, TRegDataType::rdInteger, std::string(), Value};
  SetValue(*FindKey(FKeys, FOpenKey), v);
  FPending.push_back(std::move(v));
}

// Hands out each message once; the list is empty afterwards.
std::vector<std::string> TSettingsFile::TakeProblems() {
  std::vector<std::string> result = std::move(FProblems);
  FProblems.clear();
  return result;
}

}  // namespace Vorelle
