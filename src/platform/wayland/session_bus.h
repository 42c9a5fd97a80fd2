#pragma once
// The session bus as the Wayland desktop uses it: a private GDBus connection
// and method calls answered within a bound, without GLib's types leaking into
// the rest of the backend's headers.
#include <memory>
#include <string>

#include <gio/gio.h>

namespace orvalis::bus {

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GError* e) const { g_error_free(e); }
};
using VariantPtr = std::unique_ptr<GVariant, Unref>;
using ErrorPtr = std::unique_ptr<GError, Unref>;

// How long a method call may take to be answered.
inline constexpr int kCallTimeoutMs = 5'000;

// A connection of our own to the bus at `address` (empty: this login's
// session bus) rather than GLib's shared one: closing it ends whatever a
// service keeps for us, and nobody else's calls are mixed in. Null on failure.
GDBusConnection* connect(const std::string& address);
// Closes and drops a connection from connect().
void disconnect(GDBusConnection* connection);

// A method call answered within kCallTimeoutMs; null on any failure.
VariantPtr call(GDBusConnection* connection, const char* name, const std::string& path, const char* interface,
                const char* method, GVariant* args, const char* replyType);
// A method call whose answer is not awaited; calls keep their order.
void send(GDBusConnection* connection, const char* name, const std::string& path, const char* interface,
          const char* method, GVariant* args);

// The first child of a one-element tuple as a string (an object path or a string).
std::string firstString(const VariantPtr& reply);
// A property of an object, null when it cannot be read.
VariantPtr property(GDBusConnection* connection, const char* name, const std::string& path, const char* interface,
                    const char* property);
// Whether `name` has an owner on the bus.
bool hasOwner(GDBusConnection* connection, const char* name);

// Runs `context` until `done()` holds or `deadline` (g_get_monotonic_time)
// has passed; the callbacks that run meanwhile change what done() sees.
template <class Done>
void iterateUntil(GMainContext* context, gint64 deadline, Done done) {
  while (!done()) {
    const gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) break;
    GSource* wake = g_timeout_source_new(static_cast<guint>(left / 1000 + 1));
    g_source_set_callback(wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
}

}  // namespace orvalis::bus
