#include "platform/wayland/mutter_session.h"

#include "platform/wayland/session_bus.h"

namespace orvalis {

using bus::call;
using bus::firstString;
using bus::VariantPtr;

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// The keysym that wakes the keyboard.
constexpr std::uint32_t kShiftL = 0xffe1;

}  // namespace

Result<std::unique_ptr<MutterSession>> MutterSession::open(const MutterSessionOptions& options) {
  std::unique_ptr<MutterSession> session(new MutterSession());
  if (auto started = session->start(options); !started) return fail(started.error());
  return session;
}

Status MutterSession::start(const MutterSessionOptions& options) {
  context_ = g_main_context_new();
  // Signals are delivered to the thread-default context of the thread that
  // subscribes: ours, which only this object iterates.
  g_main_context_push_thread_default(context_);
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context_};

  bus_ = bus::connect(options.busAddress);
  if (bus_ == nullptr) return fail(kNoSessionBus);
  remotePath_ = firstString(call(bus_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop,
                                 "CreateSession", nullptr, "(o)"));
  if (remotePath_.empty()) return fail(kNoRemoteDesktop);
  const VariantPtr id(call(bus_, kRemoteDesktop, remotePath_, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kRemoteDesktopSession, "SessionId"), "(v)"));
  if (!id) return fail(kNoRemoteDesktop);
  GVariant* boxed = nullptr;
  g_variant_get(id.get(), "(v)", &boxed);
  const VariantPtr idValue(boxed);
  if (!g_variant_is_of_type(idValue.get(), G_VARIANT_TYPE_STRING)) return fail(kNoRemoteDesktop);
  const std::string sessionId = g_variant_get_string(idValue.get(), nullptr);

  GVariantBuilder castOptions;
  g_variant_builder_init(&castOptions, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&castOptions, "{sv}", "remote-desktop-session-id", g_variant_new_string(sessionId.c_str()));
  castPath_ = firstString(call(bus_, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
                               g_variant_new("(a{sv})", &castOptions), "(o)"));
  if (castPath_.empty()) return fail(kNoRemoteDesktop);
  // The primary monitor; the pointer is left out of the picture, as an X
  // capture leaves it out, so that moving it alone draws no new frame.
  GVariantBuilder recordOptions;
  g_variant_builder_init(&recordOptions, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&recordOptions, "{sv}", "cursor-mode", g_variant_new_uint32(0));
  streamPath_ = firstString(call(bus_, kScreenCast, castPath_, kScreenCastSession, "RecordMonitor",
                                 g_variant_new("(sa{sv})", "", &recordOptions), "(o)"));
  if (streamPath_.empty()) return fail(kNoRemoteDesktop);

  streamSignal_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kScreenCastStream, "PipeWireStreamAdded", streamPath_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        auto* session = static_cast<MutterSession*>(self);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) return;
        g_variant_get(parameters, "(u)", &session->node_);
        session->gotNode_ = true;
      },
      this, nullptr);
  closedSignal_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kRemoteDesktopSession, "Closed", remotePath_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        static_cast<MutterSession*>(self)->closed_ = true;
      },
      this, nullptr);

  if (!call(bus_, kRemoteDesktop, remotePath_, kRemoteDesktopSession, "Start", nullptr, nullptr))
    return fail(kNoRemoteDesktop);
  // Mutter makes its virtual pointer and keyboard on their first use, and the
  // windows learn of them a moment later: the event that made them is lost.
  // Made now, they are known by the time the first frame is on its way.
  g_dbus_connection_call(bus_, kRemoteDesktop, remotePath_.c_str(), kRemoteDesktopSession,
                         "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  keysym(kShiftL, true);
  keysym(kShiftL, false);

  bus::iterateUntil(context_, g_get_monotonic_time() + options.streamWait.count() * 1000,
                    [this] { return gotNode_ || closed_; });
  if (!gotNode_) return fail(kNoScreenStream);
  return {};
}

bool MutterSession::closed() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  return closed_;
}

void MutterSession::pointerTo(double x, double y) {
  g_dbus_connection_call(bus_, kRemoteDesktop, remotePath_.c_str(), kRemoteDesktopSession,
                         "NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath_.c_str(), x, y), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void MutterSession::button(std::int32_t evdevCode, bool pressed) {
  g_dbus_connection_call(bus_, kRemoteDesktop, remotePath_.c_str(), kRemoteDesktopSession, "NotifyPointerButton",
                         g_variant_new("(ib)", evdevCode, pressed ? TRUE : FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, nullptr, nullptr);
}

void MutterSession::wheel(std::int32_t steps) {
  g_dbus_connection_call(bus_, kRemoteDesktop, remotePath_.c_str(), kRemoteDesktopSession,
                         "NotifyPointerAxisDiscrete", g_variant_new("(ui)", 0u, steps), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void MutterSession::keysym(std::uint32_t sym, bool pressed) {
  g_dbus_connection_call(bus_, kRemoteDesktop, remotePath_.c_str(), kRemoteDesktopSession, "NotifyKeyboardKeysym",
                         g_variant_new("(ub)", sym, pressed ? TRUE : FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

void MutterSession::stop() {
  if (bus_ == nullptr) return;
  if (streamSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, streamSignal_);
  if (closedSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, closedSignal_);
  if (!remotePath_.empty() && !closed_)
    (void)call(bus_, kRemoteDesktop, remotePath_, kRemoteDesktopSession, "Stop", nullptr, nullptr);
  bus::disconnect(bus_);
  bus_ = nullptr;
}

MutterSession::~MutterSession() {
  stop();
  if (context_ != nullptr) {
    // Signal callbacks already queued may still hold `this`: run them out now.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

bool mutterRemoteDesktopOffered(const std::string& busAddress) {
  GDBusConnection* connection = bus::connect(busAddress);
  if (connection == nullptr) return false;
  const bool offered = bus::hasOwner(connection, kRemoteDesktop);
  bus::disconnect(connection);
  return offered;
}

}  // namespace orvalis
