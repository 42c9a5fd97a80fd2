#include "platform/wayland/portal_session.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include "platform/wayland/session_bus.h"

namespace orvalis {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Device and source types of the portals.
constexpr std::uint32_t kKeyboard = 1, kPointer = 2, kMonitor = 1;
// Cursor mode: the pointer left out of the picture, as on X.
constexpr std::uint32_t kCursorHidden = 1;
// What a request's answer says: approved, cancelled by the user, ended otherwise.
constexpr std::uint32_t kApproved = 0;
// The keysym that wakes the keyboard.
constexpr std::uint32_t kShiftL = 0xffe1;
// The steps before the dialog answer at once; only Start waits for the user.
constexpr std::chrono::milliseconds kStepWait{30'000};

std::uint32_t uintProperty(GDBusConnection* connection, const char* interface, const char* name) {
  const bus::VariantPtr value(bus::property(connection, kPortal, kPortalPath, interface, name));
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return 0;
  return g_variant_get_uint32(value.get());
}

void addString(GVariantBuilder* builder, const char* key, const std::string& value) {
  g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value.c_str()));
}

}  // namespace

Result<std::unique_ptr<PortalSession>> PortalSession::open(const PortalSessionOptions& options) {
  std::unique_ptr<PortalSession> session(new PortalSession());
  if (auto started = session->start(options); !started) return fail(started.error());
  return session;
}

std::string PortalSession::nextToken() { return "orvalis" + std::to_string(++tokens_); }

Status PortalSession::request(const char* interface, const char* method, GVariant* args, const std::string& token,
                              std::chrono::milliseconds wait, GVariant** results) {
  struct Answer {
    bool came = false;
    std::uint32_t code = 2;
    GVariant* results = nullptr;
  } answer;
  // Subscribed before the call, so that no answer can come before we listen.
  const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  const unsigned subscription = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        if (answer->came || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        answer->came = true;
        g_variant_get(parameters, "(u@a{sv})", &answer->code, &answer->results);
      },
      &answer, nullptr);
  const bus::VariantPtr handle(bus::call(bus_, kPortal, kPortalPath, interface, method, args, "(o)"));
  GSource* stopWatch = nullptr;
  if (handle && stop_ >= 0) {
    // Left readable for the console, which ends the run on it next.
    stopWatch = g_unix_fd_source_new(stop_, G_IO_IN);
    GUnixFDSourceFunc stopped = [](gint, GIOCondition, gpointer self) {
      static_cast<PortalSession*>(self)->stopped_ = true;
      return gboolean{G_SOURCE_REMOVE};
    };
    // GLib's own cast for a source's callback of another type (G_SOURCE_FUNC).
    g_source_set_callback(stopWatch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(stopped)), this,
                          nullptr);
    g_source_attach(stopWatch, context_);
  }
  if (handle)
    bus::iterateUntil(context_, g_get_monotonic_time() + wait.count() * 1000,
                      [&answer, this] { return answer.came || closed_ || stopped_; });
  if (stopWatch != nullptr) {
    g_source_destroy(stopWatch);
    g_source_unref(stopWatch);
  }
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  // Unsubscribing leaves a callback already queued in the context: run it out
  // while `answer` still exists.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  const bus::VariantPtr got(answer.results);
  if (!handle) return fail(kNoPortal);
  if (!answer.came) {
    // Takes the dialog off the desktop.
    (void)bus::call(bus_, kPortal, path, kRequest, "Close", nullptr, nullptr);
    if (stopped_) return fail(kSharingStopped);
    return fail(closed_ ? kSharingRefused : kSharingUnanswered);
  }
  if (answer.code != kApproved) return fail(kSharingRefused);
  if (results != nullptr && got) *results = g_variant_ref(got.get());
  return {};
}

Status PortalSession::start(const PortalSessionOptions& options) {
  context_ = g_main_context_new();
  // Signals are delivered to the thread-default context of the thread that
  // subscribes: ours, which only this object iterates.
  g_main_context_push_thread_default(context_);
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context_};

  stop_ = options.stop;
  bus_ = bus::connect(options.busAddress);
  if (bus_ == nullptr) return fail(kNoPortal);
  // Request objects are named after our unique name without its colon, dots as underscores.
  sender_ = g_dbus_connection_get_unique_name(bus_) + 1;
  for (char& c : sender_)
    if (c == '.') c = '_';

  GVariantBuilder create;
  g_variant_builder_init(&create, G_VARIANT_TYPE("a{sv}"));
  std::string token = nextToken();
  addString(&create, "handle_token", token);
  addString(&create, "session_handle_token", token);
  GVariant* raw = nullptr;
  if (auto created = request(kRemoteDesktop, "CreateSession", g_variant_new("(a{sv})", &create), token, kStepWait, &raw);
      !created)
    return fail(stopped_ ? kSharingStopped : kNoPortal);
  const bus::VariantPtr created(raw);
  const bus::VariantPtr handle(created ? g_variant_lookup_value(created.get(), "session_handle", nullptr) : nullptr);
  if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
    return fail(kNoPortal);
  sessionPath_ = g_variant_get_string(handle.get(), nullptr);
  closedSignal_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kSession, "Closed", sessionPath_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
        static_cast<PortalSession*>(self)->closed_ = true;
      },
      this, nullptr);

  GVariantBuilder devices;
  g_variant_builder_init(&devices, G_VARIANT_TYPE("a{sv}"));
  token = nextToken();
  addString(&devices, "handle_token", token);
  g_variant_builder_add(&devices, "{sv}", "types", g_variant_new_uint32(kKeyboard | kPointer));
  if (!request(kRemoteDesktop, "SelectDevices", g_variant_new("(oa{sv})", sessionPath_.c_str(), &devices), token,
               kStepWait, nullptr))
    return fail(stopped_ ? kSharingStopped : kNoPortal);

  GVariantBuilder sources;
  g_variant_builder_init(&sources, G_VARIANT_TYPE("a{sv}"));
  token = nextToken();
  addString(&sources, "handle_token", token);
  g_variant_builder_add(&sources, "{sv}", "types", g_variant_new_uint32(kMonitor));
  g_variant_builder_add(&sources, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (uintProperty(bus_, kScreenCast, "AvailableCursorModes") & kCursorHidden)
    g_variant_builder_add(&sources, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
  if (!request(kScreenCast, "SelectSources", g_variant_new("(oa{sv})", sessionPath_.c_str(), &sources), token,
               kStepWait, nullptr))
    return fail(stopped_ ? kSharingStopped : kNoPortal);

  // The desktop asks the user now.
  GVariantBuilder startOptions;
  g_variant_builder_init(&startOptions, G_VARIANT_TYPE("a{sv}"));
  token = nextToken();
  addString(&startOptions, "handle_token", token);
  raw = nullptr;
  if (auto started = request(kRemoteDesktop, "Start", g_variant_new("(osa{sv})", sessionPath_.c_str(), "", &startOptions),
                             token, options.consentWait, &raw);
      !started)
    return fail(started.error());
  const bus::VariantPtr granted(raw);
  std::uint32_t allowed = 0;
  if (!granted || !g_variant_lookup(granted.get(), "devices", "u", &allowed) ||
      (allowed & (kKeyboard | kPointer)) != (kKeyboard | kPointer))
    return fail(kControlRefused);
  const bus::VariantPtr streams(g_variant_lookup_value(granted.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return fail(kNoScreenStream);
  const bus::VariantPtr first(g_variant_get_child_value(streams.get(), 0));
  const bus::VariantPtr id(g_variant_get_child_value(first.get(), 0));
  node_ = g_variant_get_uint32(id.get());

  // As with mutter's own service: the virtual pointer and keyboard are made on
  // their first use and that event is lost; made now, none is.
  notify("NotifyPointerMotion", g_variant_new("(oa{sv}dd)", sessionPath_.c_str(), nullptr, 0.0, 0.0));
  keysym(kShiftL, true);
  keysym(kShiftL, false);
  return {};
}

int PortalSession::pipeWireRemote() {
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  GUnixFDList* fds = nullptr;
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", sessionPath_.c_str(), &none), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      bus::kCallTimeoutMs, nullptr, &fds, nullptr, &raw);
  bus::ErrorPtr error(raw);
  const bus::VariantPtr answer(reply);
  int fd = -1;
  if (answer && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(answer.get(), "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (fds != nullptr) g_object_unref(fds);
  return fd;
}

bool PortalSession::closed() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  return closed_;
}

void PortalSession::notify(const char* method, GVariant* args) {
  // Each event waits for the portal's answer before the next goes: the portal
  // serves every call on a thread of its own and passes it on from there, so
  // events sent without waiting reach the desktop in any order (a release
  // before its press is dropped, typed letters come swapped). The portal
  // answers only once it has passed the event on.
  (void)bus::call(bus_, kPortal, kPortalPath, kRemoteDesktop, method, args, nullptr);
}

void PortalSession::pointerTo(double x, double y) {
  notify("NotifyPointerMotionAbsolute", g_variant_new("(oa{sv}udd)", sessionPath_.c_str(), nullptr, node_, x, y));
}

void PortalSession::button(std::int32_t evdevCode, bool pressed) {
  notify("NotifyPointerButton", g_variant_new("(oa{sv}iu)", sessionPath_.c_str(), nullptr, evdevCode, pressed ? 1u : 0u));
}

void PortalSession::wheel(std::int32_t steps) {
  notify("NotifyPointerAxisDiscrete", g_variant_new("(oa{sv}ui)", sessionPath_.c_str(), nullptr, 0u, steps));
}

void PortalSession::keysym(std::uint32_t sym, bool pressed) {
  notify("NotifyKeyboardKeysym", g_variant_new("(oa{sv}iu)", sessionPath_.c_str(), nullptr,
                                               static_cast<std::int32_t>(sym), pressed ? 1u : 0u));
}

void PortalSession::stop() {
  if (bus_ == nullptr) return;
  if (closedSignal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, closedSignal_);
  if (!sessionPath_.empty() && !closed_)
    (void)bus::call(bus_, kPortal, sessionPath_, kSession, "Close", nullptr, nullptr);
  bus::disconnect(bus_);
  bus_ = nullptr;
}

PortalSession::~PortalSession() {
  stop();
  if (context_ != nullptr) {
    // Signal callbacks already queued may still hold `this`: run them out now.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

std::uint32_t remoteDesktopPortalVersion(const std::string& busAddress) {
  GDBusConnection* connection = bus::connect(busAddress);
  if (connection == nullptr) return 0;
  std::uint32_t version = uintProperty(connection, kRemoteDesktop, "version");
  if ((uintProperty(connection, kRemoteDesktop, "AvailableDeviceTypes") & (kKeyboard | kPointer)) !=
          (kKeyboard | kPointer) ||
      (uintProperty(connection, kScreenCast, "AvailableSourceTypes") & kMonitor) == 0)
    version = 0;
  bus::disconnect(connection);
  return version;
}

}  // namespace orvalis
