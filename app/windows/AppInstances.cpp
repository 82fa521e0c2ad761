#include "AppInstances.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <cstring>
#include <string>

namespace Vorelle {

namespace {

constexpr int OffMessageWindow = 0;
constexpr int OffApplication = 4;
constexpr int OffMainWindow = 8;
constexpr int OffCount = 12;
constexpr int OffMaximum = 16;
constexpr uint16_t MaximumInstances = 1;
// How long a later copy waits for the first one to answer, and how long
// the first copy gives a later one to say what it wants.
constexpr int ActivationTimeoutMs = 5000;
constexpr int ConnectionTimeoutMs = 5000;
constexpr int LockTimeoutMs = 2000;
// A command line larger than this (the kernel's own limit is 2 MiB) or
// with more arguments is not taken.
constexpr int64_t MaxMessageBytes = 4 << 20;
constexpr int64_t MaxArguments = 100000;

uint32_t ReadU32(const unsigned char* p, int Offset) {
  p += Offset;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(unsigned char* p, int Offset, uint32_t Value) {
  for (int i = 0; i < 4; ++i) p[Offset + i] = uint8_t(Value >> (8 * i));
}

void WriteU16(unsigned char* p, int Offset, uint16_t Value) {
  p[Offset] = uint8_t(Value);
  p[Offset + 1] = uint8_t(Value >> 8);
}

// The record keeps only letters, digits and blanks of the instance id.
QString FilteredId(const QString& Id) {
  QString out;
  for (QChar c : Id)
    if (c.isLetterOrNumber() || c == QLatin1Char(' ')) out += c;
  return out;
}

// A process of this user's (a process id now used by another user's
// process is not the copy the record names).
bool ProcessAlive(uint32_t Pid) {
  if (Pid == 0 || Pid > uint32_t(INT32_MAX)) return false;
  return ::kill(pid_t(Pid), 0) == 0;
}

// A folder only this user may enter: owned by the user, no rights for the
// group or others, in a folder where no one else can put another folder in
// its place (owned by the user or root, and sticky where others may write).
bool PrivateFolder(const std::string& Path, bool FollowLink) {
  struct stat st {};
  if ((FollowLink ? ::stat(Path.c_str(), &st) : ::lstat(Path.c_str(), &st)) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  std::string parent = Path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  parent = parent.substr(0, parent.find_last_of('/'));
  if (parent.empty()) parent = "/";
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) return false;
  if (up.st_uid != ::geteuid() && up.st_uid != 0) return false;
  return (up.st_mode & S_ISVTX) != 0 || (up.st_mode & 022) == 0;
}

bool FillAddress(const std::string& Path, sockaddr_un& Address) {
  std::memset(&Address, 0, sizeof Address);
  Address.sun_family = AF_UNIX;
  if (Path.empty() || Path.size() >= sizeof Address.sun_path) return false;
  std::memcpy(Address.sun_path, Path.data(), Path.size());
  return true;
}

// Holds the record's lock for a scope. A copy that holds it for too long
// (stopped in the middle) is not waited for: the record is then used
// without the lock.
class TRecordLock {
public:
  explicit TRecordLock(int Fd) : FFd(Fd) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockTimeoutMs);
    while (::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() > until) return;
      ::usleep(5000);
    }
    FLocked = true;
  }
  ~TRecordLock() {
    if (FLocked) ::flock(FFd, LOCK_UN);
  }

private:
  int FFd;
  bool FLocked = false;
};

// The sockets this process serves, removed by the signal handler when a
// signal ends the process. Only async-signal-safe calls touch them there.
struct TSocketSlot {
  volatile sig_atomic_t Used = 0;
  char Path[sizeof(sockaddr_un::sun_path)] = {};
  dev_t Device = 0;
  ino_t Inode = 0;
};
TSocketSlot SocketSlots[4];

// Removes the socket at Path when it is still the one this process bound
// (a copy that took over after this one stopped answering binds a new one
// at the same place).
void RemoveOwnSocket(const char* Path, dev_t Device, ino_t Inode) {
  struct stat st {};
  if (::lstat(Path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == Device && st.st_ino == Inode) ::unlink(Path);
}

extern "C" void RemoveSocketsAndDie(int Signal) {
  int saved = errno;
  for (TSocketSlot& slot : SocketSlots)
    if (slot.Used) RemoveOwnSocket(slot.Path, slot.Device, slot.Inode);
  errno = saved;
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // someone else's
    struct sigaction action {};
    action.sa_handler = RemoveSocketsAndDie;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

int RegisterSocket(const std::string& Path, dev_t Device, ino_t Inode) {
  for (int i = 0; i < int(std::size(SocketSlots)); ++i) {
    TSocketSlot& slot = SocketSlots[i];
    if (slot.Used) continue;
    std::memcpy(slot.Path, Path.c_str(), Path.size() + 1);
    slot.Device = Device;
    slot.Inode = Inode;
    slot.Used = 1;
    return i;
  }
  return -1;
}

void UnregisterSocket(const std::string& Path) {
  for (TSocketSlot& slot : SocketSlots)
    if (slot.Used && Path == slot.Path) slot.Used = 0;
}

// The message a later copy sends: "activate\n" alone, or "cmdline N\n"
// followed by N arguments, each as its length in bytes, "\n" and its bytes.
QByteArray CommandMessage(const QStringList& Arguments, bool Send) {
  if (!Send || Arguments.isEmpty()) return QByteArrayLiteral("activate\n");
  QByteArray message = "cmdline " + QByteArray::number(Arguments.size()) + "\n";
  for (const QString& argument : Arguments) {
    QByteArray bytes = argument.toUtf8();
    message += QByteArray::number(bytes.size()) + "\n" + bytes;
  }
  return message;
}

// Reads one number and its "\n" at Pos; false when the line is not there
// yet (Complete false) or is no number within Limit.
bool ReadCount(const QByteArray& In, qsizetype& Pos, int64_t Limit, int64_t& Value, bool& Complete) {
  qsizetype end = In.indexOf('\n', Pos);
  Complete = end >= 0;
  if (!Complete) return In.size() - Pos <= 20;  // more to come, unless no number is that long
  QByteArray digits = In.mid(Pos, end - Pos);
  bool ok = false;
  Value = digits.toLongLong(&ok);
  if (!ok || digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      Value > Limit)
    return false;
  Pos = end + 1;
  return true;
}

// 1: a whole message (Arguments filled); 0: more to come; -1: malformed.
int ParseMessage(const QByteArray& In, QStringList& Arguments) {
  static const QByteArray activate = "activate\n", cmdline = "cmdline ";
  if (In.startsWith(activate)) return 1;
  if (activate.startsWith(In.left(activate.size())) && In.size() < activate.size()) return 0;
  if (!In.startsWith(cmdline)) return cmdline.startsWith(In) ? 0 : -1;
  qsizetype pos = cmdline.size();
  int64_t count = 0;
  bool complete = false;
  if (!ReadCount(In, pos, MaxArguments, count, complete)) return -1;
  if (!complete) return 0;
  // The arguments are made only once the whole message is here, so a
  // message that arrives in many pieces costs no more than a scan per piece.
  std::vector<std::pair<qsizetype, qsizetype>> spans;
  for (int64_t i = 0; i < count; ++i) {
    int64_t length = 0;
    if (!ReadCount(In, pos, MaxMessageBytes, length, complete)) return -1;
    if (!complete) return 0;
    if (In.size() - pos < length) return 0;
    spans.emplace_back(pos, qsizetype(length));
    pos += qsizetype(length);
  }
  if (pos != In.size()) return -1;
  Arguments.clear();
  for (const auto& [start, length] : spans) Arguments << QString::fromUtf8(In.constData() + start, length);
  return 1;
}

}  // namespace

struct TcyAppInstances::TConnection {
  int Fd = -1;
  QSocketNotifier* Notifier = nullptr;
  QTimer* Deadline = nullptr;
  QByteArray In;
};

TcyAppInstances::TcyAppInstances(const QString& InstanceID, QObject* Parent)
    : QObject(Parent),
      FRecordName(QStringLiteral("CYAPPINST") + FilteredId(InstanceID) + QStringLiteral("-") +
                  QString::number(::geteuid())) {}

TcyAppInstances::~TcyAppInstances() { Release(); }

QString TcyAppInstances::RuntimeFolder(QString* Refused) {
  QString refused;
  QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/')) {
    if (PrivateFolder(runtime.toStdString(), true)) {
      if (Refused) Refused->clear();
      return QString::fromLocal8Bit(runtime);
    }
    refused = QString::fromLocal8Bit(runtime);
  }
  QByteArray temp = qgetenv("TMPDIR");
  if (!temp.startsWith('/')) temp = "/tmp";
  while (temp.size() > 1 && temp.endsWith('/')) temp.chop(1);
  std::string folder = temp.toStdString() + "/vorelle-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (Refused) *Refused = refused;
    return {};
  }
  if (PrivateFolder(folder, false)) {
    if (Refused) Refused->clear();
    return QString::fromStdString(folder);
  }
  // Another user's folder, a link or a folder open to others in its place.
  if (Refused) *Refused = QString::fromStdString(folder);
  return {};
}

QString TcyAppInstances::RecordPath() const {
  QString folder = FFolder.isEmpty() ? RuntimeFolder() : FFolder;
  return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + FRecordName;
}

QString TcyAppInstances::ServerName() const {
  QString record = RecordPath();
  return record.isEmpty() ? QString() : record + QStringLiteral(".socket");
}

int32_t TcyAppInstances::InstanceCount() {
  if (!FRecord) return 0;
  TRecordLock lock(FRecordFd);
  return int32_t(ReadU32(FRecord, OffCount));
}

bool TcyAppInstances::OpenRecord(const QString& Folder) {
  std::string path = (Folder + QLatin1Char('/') + FRecordName).toStdString();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) FRefusedFolder = QString::fromStdString(path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_nlink != 1) {
    // Not a record this user made alone: leave it as it is.
    FRefusedFolder = QString::fromStdString(path);
    ::close(fd);
    return false;
  }
  {
    TRecordLock lock(fd);
    if (::fstat(fd, &st) != 0 || st.st_size != RecordSize) {
      // New, or damaged: a record with no copy registered.
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, RecordSize) != 0) {
        ::close(fd);
        return false;
      }
    }
  }
  void* memory = ::mmap(nullptr, RecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  FRecordFd = fd;
  FRecord = static_cast<unsigned char*>(memory);
  return true;
}

bool TcyAppInstances::Activate(QWidget* MainWindow) {
  FMainWindow = MainWindow;
  FCommandLineTaken = true;
  FRefusedFolder.clear();
  QString refused;
  FFolder = RuntimeFolder(&refused);
  if (FFolder.isEmpty() || !OpenRecord(FFolder)) {
    // No folder or record that is this user's alone: run without a guard.
    if (FRefusedFolder.isEmpty()) FRefusedFolder = refused;
    FFirst = true;
    return true;
  }

  uint32_t firstPid = 0;
  bool exceeds = false;
  {
    TRecordLock lock(FRecordFd);
    int32_t count = int32_t(ReadU32(FRecord, OffCount)) + 1;
    WriteU32(FRecord, OffCount, uint32_t(count));
    firstPid = ReadU32(FRecord, OffMessageWindow);
    if (firstPid != 0 && !ProcessAlive(firstPid)) {
      // A copy that ended without releasing the record: it no longer runs
      // and no longer counts.
      firstPid = 0;
      WriteU32(FRecord, OffCount, 1);
    }
    exceeds = int32_t(ReadU32(FRecord, OffCount)) > int32_t(MaximumInstances);
  }

  if (firstPid != 0 && exceeds) {
    int answer = RequestActivation(firstPid);
    if (answer >= 0) {
      FCommandLineTaken = answer == 1;
      Release();
      return false;
    }
  }

  // This copy is the first one (or the one recorded no longer answers).
  {
    TRecordLock lock(FRecordFd);
    StartServer();
    uint32_t pid = uint32_t(::getpid());
    uint32_t window = pid;
    if (MainWindow && MainWindow->testAttribute(Qt::WA_WState_Created)) window = uint32_t(MainWindow->winId());
    WriteU32(FRecord, OffMessageWindow, pid);
    WriteU32(FRecord, OffApplication, pid);
    WriteU32(FRecord, OffMainWindow, window);
    if (firstPid != 0) WriteU32(FRecord, OffCount, 1);
    WriteU16(FRecord, OffMaximum, MaximumInstances);
  }
  FFirst = true;
  return true;
}

bool TcyAppInstances::StartServer() {
  const std::string path = ServerName().toStdString();
  sockaddr_un address;
  if (!FillAddress(path, address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // What stands at the name is a copy's socket that is gone or no longer
  // answers (the folder is this user's alone).
  ::unlink(path.c_str());
  struct stat st {};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  FServerFd = fd;
  FServerDevice = st.st_dev;
  FServerInode = st.st_ino;
  RegisterSocket(path, st.st_dev, st.st_ino);
  InstallSignalHandlers();
  FServerNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
  connect(FServerNotifier, &QSocketNotifier::activated, this, [this] { AcceptConnections(); });
  return true;
}

void TcyAppInstances::AcceptConnections() {
  for (;;) {
    int fd = ::accept4(FServerFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Only this user's own processes are listened to.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<TConnection>();
    TConnection* c = connection.get();
    c->Fd = fd;
    c->Notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    c->Deadline = new QTimer(this);
    c->Deadline->setSingleShot(true);
    // A copy that says nothing (stopped, or not a copy at all) is dropped.
    connect(c->Deadline, &QTimer::timeout, this, [this, c] { DropConnection(c); });
    connect(c->Notifier, &QSocketNotifier::activated, this, [this, c] { ServeConnection(c); });
    c->Deadline->start(ConnectionTimeoutMs);
    FConnections.push_back(std::move(connection));
  }
}

void TcyAppInstances::ServeConnection(TConnection* Connection) {
  char buffer[65536];
  ssize_t got = ::read(Connection->Fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0 || Connection->In.size() + got > MaxMessageBytes) return DropConnection(Connection);
  Connection->In.append(buffer, qsizetype(got));
  QStringList arguments;
  int parsed = ParseMessage(Connection->In, arguments);
  if (parsed == 0) return;
  if (parsed < 0) return DropConnection(Connection);
  // The whole request is here: nothing more is read from this copy.
  Connection->Notifier->setEnabled(false);
  Connection->Deadline->stop();
  int fd = Connection->Fd;
  Connection->Fd = -1;
  DropConnection(Connection);

  if (FMainWindow) BringWindowForward(FMainWindow);
  emit ActivationRequested();
  bool taken = arguments.isEmpty() || (OnCommandLine && OnCommandLine(arguments));
  const char* reply = taken ? "ok\n" : "refused\n";
  (void)::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void TcyAppInstances::DropConnection(TConnection* Connection) {
  for (auto it = FConnections.begin(); it != FConnections.end(); ++it) {
    if (it->get() != Connection) continue;
    std::unique_ptr<TConnection> c = std::move(*it);
    FConnections.erase(it);
    c->Notifier->setEnabled(false);
    c->Notifier->deleteLater();
    c->Deadline->stop();
    c->Deadline->deleteLater();
    if (c->Fd >= 0) ::close(c->Fd);
    // The notifier's and timer's calls queued already see no connection.
    QObject::disconnect(c->Notifier, nullptr, this, nullptr);
    QObject::disconnect(c->Deadline, nullptr, this, nullptr);
    return;
  }
}

int TcyAppInstances::RequestActivation(uint32_t Pid) const {
  const std::string path = ServerName().toStdString();
  // Only a socket this user made and no one else may open is spoken to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return -1;
  sockaddr_un address;
  if (!FillAddress(path, address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  // A server that does not take connections (stopped, its queue full) is
  // not waited for.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  // The kernel's word on who listens: this user, in the copy the record
  // names.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() ||
      uint32_t(peer.pid) != Pid)
    return -1;

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ActivationTimeoutMs);
  auto wait = [&](short Events) {
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) return false;
      pollfd p{fd, Events, 0};
      int r = ::poll(&p, 1, left);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  };
  const QByteArray message = CommandMessage(FCommandLine, FSendCmdLine);
  qsizetype sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.constData() + sent, size_t(message.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLOUT)) return -1;
    } else {
      return -1;
    }
  }
  // The first copy answers once it has come forward (and has taken or
  // refused the command line).
  QByteArray reply;
  while (!reply.contains('\n') && reply.size() < 64) {
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, qsizetype(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLIN)) return -1;
    } else {
      return -1;
    }
  }
  if (reply == "ok\n") return 1;
  if (reply == "refused\n") return 0;
  return -1;
}

void TcyAppInstances::Release() {
  while (!FConnections.empty()) DropConnection(FConnections.back().get());
  if (FServerFd >= 0) {
    delete FServerNotifier;
    FServerNotifier = nullptr;
    ::close(FServerFd);
    FServerFd = -1;
    const std::string path = ServerName().toStdString();
    UnregisterSocket(path);
    RemoveOwnSocket(path.c_str(), dev_t(FServerDevice), ino_t(FServerInode));
  }
  if (FRecord) {
    {
      TRecordLock lock(FRecordFd);
      int32_t count = int32_t(ReadU32(FRecord, OffCount));
      if (count > 0) WriteU32(FRecord, OffCount, uint32_t(count - 1));
      if (FFirst && ReadU32(FRecord, OffMessageWindow) == uint32_t(::getpid())) {
        // This copy's window is gone: a later copy becomes the first.
        WriteU32(FRecord, OffMessageWindow, 0);
        WriteU32(FRecord, OffApplication, 0);
        WriteU32(FRecord, OffMainWindow, 0);
      }
    }
    ::munmap(FRecord, RecordSize);
    FRecord = nullptr;
    ::close(FRecordFd);
    FRecordFd = -1;
  }
  FFirst = false;
}

void TcyAppInstances::BringWindowForward(QWidget* Window) {
  if (!Window) return;
  if (Window->isMinimized()) Window->setWindowState(Window->windowState() & ~Qt::WindowMinimized);
  Window->show();
  Window->raise();
  Window->activateWindow();
}

}  // namespace Vorelle
