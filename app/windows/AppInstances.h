// The single-instance guard. The first copy of the program publishes itself
// in a small shared record and listens on a local socket; a later copy finds
// the record, asks the first copy through that socket to come forward (and,
// when sending is on, hands it its command line) and then ends before it
// shows any window.
//
// Usage (in main, after the main window is created, before it is shown):
//
//   TcyAppInstances Instances("OstrevoVorelle");
//   Instances.SetSendCmdLine(true);
//   Instances.SetCommandLine(files);
//   Instances.OnCommandLine = [](const QStringList& Files) { ...; return taken; };
//   if (!Instances.Activate(&MainForm)) return 0;  // a first copy runs
//
// Everything the guard uses belongs to the user running it and to no one
// else: the record and the socket live in the user's runtime folder
// ($XDG_RUNTIME_DIR, or a folder "vorelle-<uid>" of mode 0700 in the
// temporary folder when it is not set). A folder, record or socket that
// another user owns or may open is never used, and a server is spoken to
// only after the kernel has confirmed that it runs as this user and is the
// copy the record names. Without a usable folder the program runs on
// without the guard.
//
// The shared record (a file of the runtime folder, mapped into memory)
// keeps the layout of 18 little-endian bytes:
//   0  uint32  process id of the first copy (its local server carries it)
//   4  uint32  process id of the first copy again (the application)
//   8  uint32  the first copy's main window id (low 32 bits), or its pid
//   12 int32   number of running copies
//   16 uint16  largest number of copies allowed (1)
// A record whose first copy has gone away (crashed, killed) is taken over.
// The socket is removed when the copy ends, also when it is ended by
// SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QWidget;

namespace Vorelle {

class TcyAppInstances : public QObject {
  Q_OBJECT
public:
  static constexpr int RecordSize = 18;

  explicit TcyAppInstances(const QString& InstanceID, QObject* Parent = nullptr);
  ~TcyAppInstances() override;

  // Command-line sending: when on, a later copy hands the first copy the
  // arguments given with SetCommandLine (OnCommandLine receives them).
  void SetSendCmdLine(bool Send) { FSendCmdLine = Send; }
  bool SendCmdLine() const { return FSendCmdLine; }
  void SetCommandLine(const QStringList& Arguments) { FCommandLine = Arguments; }
  // In the first copy: a later copy's command line; returns whether it was
  // taken. Not called for an empty command line.
  std::function<bool(const QStringList&)> OnCommandLine;

  // Registers this copy. True for the first copy (which then serves later
  // copies) and when the guard cannot run; false when another copy runs:
  // that copy has been asked to come forward and this one should end.
  bool Activate(QWidget* MainWindow);
  // After Activate returned false: whether the running copy took the
  // command line that was sent (true when there was none to send).
  bool CommandLineTaken() const { return FCommandLineTaken; }

  // The folder the guard keeps its record and socket in: $XDG_RUNTIME_DIR
  // when it is a folder of this user's that no one else may open, else
  // "vorelle-<uid>" in the temporary folder ($TMPDIR or /tmp), created
  // with mode 0700 and used only when it is such a folder. Empty when
  // neither can be had; Refused then names the folder that was refused
  // (empty when none was, for example when it could not be created).
  static QString RuntimeFolder(QString* Refused = nullptr);

  // The name of the shared record ("CYAPPINST" + the id's letters, digits
  // and blanks + "-" + the user id), its file and the socket's path.
  QString RecordName() const { return FRecordName; }
  QString RecordPath() const;
  QString ServerName() const;
  // The folder the guard refused, which left it off (empty otherwise).
  QString RefusedFolder() const { return FRefusedFolder; }
  bool IsFirstInstance() const { return FFirst; }
  // The number of running copies the record counts (for tests).
  int32_t InstanceCount();

  // Brings a window forward: restores it when minimised, raises and
  // activates it.
  static void BringWindowForward(QWidget* Window);

signals:
  // A later copy asked this first copy to come forward.
  void ActivationRequested();

private:
  struct TConnection;
  bool OpenRecord(const QString& Folder);
  bool StartServer();
  void AcceptConnections();
  void ServeConnection(TConnection* Connection);
  void DropConnection(TConnection* Connection);
  // 1: the first copy answered and took the command line; 0: it answered
  // and refused it; -1: no answer from the copy the record names.
  int RequestActivation(uint32_t Pid) const;
  void Release();

  QString FRecordName;
  QString FFolder;
  QString FRefusedFolder;
  QStringList FCommandLine;
  bool FSendCmdLine = false;
  bool FCommandLineTaken = true;
  int FRecordFd = -1;
  unsigned char* FRecord = nullptr;
  int FServerFd = -1;
  uint64_t FServerDevice = 0, FServerInode = 0;
  QSocketNotifier* FServerNotifier = nullptr;
  std::vector<std::unique_ptr<TConnection>> FConnections;
  QWidget* FMainWindow = nullptr;
  bool FFirst = false;
};

}  // namespace Vorelle
