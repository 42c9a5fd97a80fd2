#include "platform/wayland/session_bus.h"

namespace orvalis::bus {

GDBusConnection* connect(const std::string& busAddress) {
  std::string address = busAddress;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (found == nullptr) return nullptr;
    address = found;
    g_free(found);
  }
  GError* raw = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void disconnect(GDBusConnection* connection) {
  if (connection == nullptr) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

VariantPtr call(GDBusConnection* connection, const char* name, const std::string& path, const char* interface,
                const char* method, GVariant* args, const char* replyType) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, name, path.c_str(), interface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  ErrorPtr error(raw);
  return VariantPtr(reply);
}

void send(GDBusConnection* connection, const char* name, const std::string& path, const char* interface,
          const char* method, GVariant* args) {
  g_dbus_connection_call(connection, name, path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, nullptr, nullptr);
}

std::string firstString(const VariantPtr& reply) {
  if (!reply) return {};
  const VariantPtr child(g_variant_get_child_value(reply.get(), 0));
  if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(child.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return {};
  return g_variant_get_string(child.get(), nullptr);
}

VariantPtr property(GDBusConnection* connection, const char* name, const std::string& path, const char* interface,
                    const char* property) {
  const VariantPtr reply(call(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", interface, property), "(v)"));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

bool hasOwner(GDBusConnection* connection, const char* name) {
  const VariantPtr reply(call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameHasOwner", g_variant_new("(s)", name), "(b)"));
  gboolean has = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &has);
  return has == TRUE;
}

}  // namespace orvalis::bus
