/*
 * Sends launcher progress as a session-bus signal, holding no state: both public calls go through
 * one sender, and each signal carries fraction and visibility together.
 */
#include "desk/taskbar.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <cmath>

namespace taskbar {
namespace {

// The launcher finds the entry by the desktop file's id (nvdesk.desktop).
void update(double fraction, bool visible) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus the update is dropped and the caller is not told.
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal(
      QStringLiteral("/com/nuvrel/nvdesk"), QStringLiteral("com.canonical.Unity.LauncherEntry"),
      QStringLiteral("Update"));
  signal << QStringLiteral("application://nvdesk.desktop")
         << QVariantMap{{QStringLiteral("progress"), fraction},
                        {QStringLiteral("progress-visible"), visible}};
  bus.send(signal);
}

}  // namespace

void progress(double fraction) {
  // A plain fraction < 0 is false for NaN and would let it through.
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  update(std::min(fraction, 1.0), true);
}

void off() {
  update(0, false);
}

}  // namespace taskbar
