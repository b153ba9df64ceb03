// Whether anything on the session bus can show a notification, kept up to date from the
// bus's own signals so that a notification never waits for the bus to answer a question.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <optional>

#include "platform/gtk/gobject_ptr.hpp"

namespace mirvale::shell::gtk {

class NotificationWatch {
 public:
  NotificationWatch() = default;
  NotificationWatch(const NotificationWatch&) = delete;
  NotificationWatch& operator=(const NotificationWatch&) = delete;
  ~NotificationWatch();

  // Starts following the notification service's name on `bus`: its owner as it comes and
  // goes, and whether the bus can start it. UI thread; the answers arrive there.
  void start(GDBusConnection* bus);

  // True when a service owns the name or the bus starts one on the first call, false when
  // neither, none while the bus has not answered yet. Any thread.
  std::optional<bool> can_show() const;

  // Reads again which services the bus can start, for the next notification: one may have
  // been installed since. Any thread; the answer arrives on the UI thread.
  void refresh();

 private:
  enum Known : int { Unknown = -1, No = 0, Yes = 1 };
  static void owner_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void owner_vanished(GDBusConnection*, const gchar*, gpointer self);
  void read_activatable();

  GPtr<GDBusConnection> bus_;
  GPtr<GCancellable> cancel_;
  guint name_watch_ = 0;
  guint activatable_signal_ = 0;
  std::atomic<int> owned_{Unknown};
  std::atomic<int> activatable_{Unknown};
};

}  // namespace mirvale::shell::gtk
