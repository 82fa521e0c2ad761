/*
 * Gives a window's controls accessible names and descriptions, and can make a plain top-level
 * widget report the Window role. Describe first names every named child from its button, label or
 * tab text. It then applies the label pairs, which also make each label the control's buddy, and
 * finally the explicit names, so each later step overrides the one before. SetWindowRole installs
 * one accessibility factory per process and tags the window with a property that the factory
 * checks.
 */
#include "AccessibleTexts.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>

namespace Vorelle {

namespace {

const char* const WindowRoleProperty = "vorelleAccessibleWindow";

QAccessibleInterface* WindowRoleFactory(const QString&, QObject* Object) {
  auto* widget = qobject_cast<QWidget*>(Object);
  // Only windows tagged by SetWindowRole get an interface here; for every other object it returns
  // null, leaving it to Qt's other factories.
  if (widget && widget->isWindow() && widget->property(WindowRoleProperty).toBool())
    return new QAccessibleWidget(widget, QAccessible::Window);
  return nullptr;
}

// The caption of a tab page: the text of its tab.
QString TabCaption(QWidget* Page) {
  auto* stack = qobject_cast<QStackedWidget*>(Page->parentWidget());
  // A tab page sits in the tab widget's internal stacked widget, so the tab widget is its
  // grandparent.
  auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
  const int index = tabs ? tabs->indexOf(Page) : -1;
  return index >= 0 ? tabs->tabText(index) : QString();
}

}  // namespace

QString TAccessibleTexts::ReadableCaption(const QString& Caption) {
  QString text;
  for (int i = 0; i < Caption.size(); ++i) {
    // Drops each mnemonic '&' and keeps the character after it: "&Open" gives "Open", "&&" gives
    // "&", and a trailing '&' stays.
    if (Caption[i] == QLatin1Char('&') && i + 1 < Caption.size()) ++i;
    text += Caption[i];
  }
  return text;
}

void TAccessibleTexts::Describe(QWidget* Window, const QList<QPair<QWidget*, QLabel*>>& Labels,
                                const QList<QPair<QWidget*, QString>>& Names) {
  for (QWidget* w : Window->findChildren<QWidget*>()) {
    // Skips unnamed widgets and Qt's own internal children, whose object names start with "qt_".
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
    QString name;
    if (auto* button = qobject_cast<QAbstractButton*>(w))
      name = button->text();
    else if (auto* label = qobject_cast<QLabel*>(w))
      name = label->text();
    else
      name = TabCaption(w);
    if (!name.isEmpty()) w->setAccessibleName(ReadableCaption(name));
    // Set even when the tooltip is empty, so a hint removed by a new translation also clears the
    // description.
    w->setAccessibleDescription(w->toolTip());
  }
  for (const auto& [control, label] : Labels) {
    control->setAccessibleName(ReadableCaption(label->text()));
    control->setAccessibleDescription(control->toolTip());
    label->setBuddy(control);
  }
  for (const auto& [control, name] : Names) control->setAccessibleName(name);
  if (Window->isWindow()) Window->setAccessibleName(Window->windowTitle());
}

void TAccessibleTexts::SetWindowRole(QWidget* Window) {
  // The static initialiser runs once, so the factory is installed only once however many windows
  // call this.
  static const bool installed = [] {
    QAccessible::installFactory(WindowRoleFactory);
    return true;
  }();
  (void)installed;
  Window->setProperty(WindowRoleProperty, true);
}

}  // namespace Vorelle
