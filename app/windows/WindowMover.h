// Moving a window by its surfaces (its background, labels, progress bars):
// pressing the left button on one of them and moving the pointer with the
// button held moves the window as if its title bar were dragged. A click
// without motion moves nothing.
//
//   auto* mover = new TWindowMover(form);   // owned by the window
//   mover->AddSurface(form);
//   mover->AddSurface(form->NoteStaticText);
//
// The window system moves the window where it can (the window manager
// follows the pointer until the button is released); elsewhere the window
// follows the pointer itself.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <functional>

class QWidget;
class QWindow;

namespace Vorelle {

class TWindowMover : public QObject {
  Q_OBJECT
public:
  explicit TWindowMover(QWidget* Window);
  // Presses on Surface (the window itself or one of its children) move the
  // window.
  void AddSurface(QWidget* Surface);
  // True while the window follows the pointer itself.
  bool Following() const { return FFollowing; }

  // Hands a move over to the window system; true when it took it. Tests
  // replace it to see when a move starts.
  static std::function<bool(QWindow*)>& SystemMove();

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void Stop();

  QPointer<QWidget> FWindow;
  QSet<QObject*> FSurfaces;
  bool FPressed = false;    // the left button went down on a surface
  bool FFollowing = false;  // the window follows the pointer itself
  QPoint FPressedAt;        // where, on the screen
  QPoint FOffset;           // pointer minus the frame's top-left corner
};

}  // namespace Vorelle
