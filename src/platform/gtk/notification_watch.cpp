#include "platform/gtk/notification_watch.hpp"

#include <memory>

namespace mirvale::shell::gtk {

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

}  // namespace

NotificationWatch::~NotificationWatch() {
  if (cancel_) g_cancellable_cancel(cancel_.get());
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  if (activatable_signal_ && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), activatable_signal_);
}

void NotificationWatch::start(GDBusConnection* bus) {
  if (!bus || bus_) return;
  bus_ = retain(bus);
  cancel_ = adopt(g_cancellable_new());
  // Both are followed from here on without a question to the bus at notification time: the
  // owner through the bus's NameOwnerChanged (the watch asks once, without waiting), the
  // services the bus can start whenever the bus says their list changed.
  name_watch_ = g_bus_watch_name_on_connection(bus, kNotifications, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               owner_appeared, owner_vanished, this, nullptr);
  activatable_signal_ = g_dbus_connection_signal_subscribe(
      bus, kBus, kBus, "ActivatableServicesChanged", kBusPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        static_cast<NotificationWatch*>(self)->read_activatable();
      },
      this, nullptr);
  read_activatable();
}

std::optional<bool> NotificationWatch::can_show() const {
  const int owned = owned_.load();
  const int activatable = activatable_.load();
  if (owned == Yes || activatable == Yes) return true;
  if (owned == No && activatable == No) return false;
  return std::nullopt;
}

void NotificationWatch::refresh() {
  if (bus_) read_activatable();
}

void NotificationWatch::owner_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<NotificationWatch*>(self)->owned_ = Yes;
}

void NotificationWatch::owner_vanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<NotificationWatch*>(self)->owned_ = No;
}

void NotificationWatch::read_activatable() {
  g_dbus_connection_call(
      bus_.get(), kBus, kBusPath, kBus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GErrorOut error;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        // Cancelled: the watch is gone.
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* watch = static_cast<NotificationWatch*>(self);
        // A bus that cannot list them starts none that the program knows of.
        bool found = false;
        if (answer) {
          GVariantIter* names = nullptr;
          g_variant_get(answer, "(as)", &names);
          const gchar* each = nullptr;
          while (g_variant_iter_loop(names, "&s", &each)) found = found || g_strcmp0(each, kNotifications) == 0;
          g_variant_iter_free(names);
          g_variant_unref(answer);
        }
        watch->activatable_ = found ? Yes : No;
      },
      this);
}

}  // namespace mirvale::shell::gtk
