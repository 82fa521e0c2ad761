/*
 * Turns a left-button drag on a registered surface into a window move, all inside one event filter
 * on the window and its surfaces. A press is only recorded. Once the pointer passes the drag
 * distance with the button held, the move goes to the window system, or else the window follows
 * the pointer under a mouse grab until a release or a move without the button calls Stop.
 */
#include "WindowMover.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace Vorelle {

std::function<bool(QWindow*)>& TWindowMover::SystemMove() {
  static std::function<bool(QWindow*)> move = [](QWindow* Window) { return Window && Window->startSystemMove(); };
  return move;
}

// The window always carries the filter, so the moves it receives while it grabs the mouse still
// reach this filter.
TWindowMover::TWindowMover(QWidget* Window) : QObject(Window), FWindow(Window) { Window->installEventFilter(this); }

void TWindowMover::AddSurface(QWidget* Surface) {
  FSurfaces.insert(Surface);
  if (Surface != FWindow) Surface->installEventFilter(this);
}

void TWindowMover::Stop() {
  if (FFollowing && FWindow) FWindow->releaseMouse();
  FFollowing = false;
  FPressed = false;
}

bool TWindowMover::eventFilter(QObject* Watched, QEvent* Event) {
  switch (Event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(Event);
      if (mouse->button() != Qt::LeftButton || !FSurfaces.contains(Watched)) break;
      // Nothing moves yet: the press may be a click.
      FPressed = true;
      FPressedAt = mouse->globalPosition().toPoint();
      return true;
    }
    case QEvent::MouseMove: {
      if (!FPressed || !FWindow) break;
      auto* mouse = static_cast<QMouseEvent*>(Event);
      if (!(mouse->buttons() & Qt::LeftButton)) {
        // The release went elsewhere: the press is over.
        Stop();
        break;
      }
      const QPoint at = mouse->globalPosition().toPoint();
      if (FFollowing) {
        FWindow->move(at - FOffset);
        return true;
      }
      if ((at - FPressedAt).manhattanLength() < QApplication::startDragDistance()) return true;
      // The pointer moves with the button held: now the window moves.
      if (SystemMove()(FWindow->windowHandle())) {
        // The window system now owns the move, so later moves and the release pass through.
        FPressed = false;
        return true;
      }
      FFollowing = true;
      // Pressed at (500, 300) with the frame at (400, 280), the offset is (100, 20), and the
      // pointer at (530, 310) puts the frame at (430, 290).
      FOffset = FPressedAt - FWindow->frameGeometry().topLeft();
      FWindow->grabMouse();
      FWindow->move(at - FOffset);
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!FPressed || static_cast<QMouseEvent*>(Event)->button() != Qt::LeftButton) break;
      Stop();
      return true;
    default:
      break;
  }
  return QObject::eventFilter(Watched, Event);
}

}  // namespace Vorelle
