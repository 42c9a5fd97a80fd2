#include "platform/x11/x11_connection.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace orvalis {

namespace {

// What the handlers saw per display: errors since its last syncFailed, and
// whether the connection was lost. The handlers run inside Xlib; no Xlib call is
// made while the mutex is held.
struct Trouble {
  unsigned long errors = 0;
  bool lost = false;
};
std::mutex errorsMutex;
std::unordered_map<Display*, Trouble>& troubles() {
  static std::unordered_map<Display*, Trouble> all;
  return all;
}

int countError(Display* display, XErrorEvent*) {
  std::lock_guard lock(errorsMutex);
  ++troubles()[display].errors;
  return 0;
}

int ignoreIoError(Display*) { return 0; }

// Instead of Xlib's exit(): the display stays marked as failed and every later
// request on it returns at once.
void keepRunning(Display* display, void*) {
  std::lock_guard lock(errorsMutex);
  troubles()[display].lost = true;
}

unsigned long takeErrors(Display* display) {
  std::lock_guard lock(errorsMutex);
  auto it = troubles().find(display);
  if (it == troubles().end()) return 0;
  return std::exchange(it->second.errors, 0);
}

bool ioFailed(Display* display) {
  std::lock_guard lock(errorsMutex);
  auto it = troubles().find(display);
  return it != troubles().end() && it->second.lost;
}

void forgetErrors(Display* display) {
  std::lock_guard lock(errorsMutex);
  troubles().erase(display);
}

// Thread support first, then handlers that never end the process.
void prepareXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&countError);
    XSetIOErrorHandler(&ignoreIoError);
  });
}

Display* openDisplay(const std::string& name) {
  prepareXlib();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display != nullptr) XSetIOErrorExitHandler(display, &keepRunning, nullptr);
  return display;
}

}  // namespace

X11Connection::X11Connection(std::string name) : name_(std::move(name)) {}

X11Connection::~X11Connection() { close(); }

void X11Connection::close() {
  if (display_ == nullptr) return;
  XCloseDisplay(display_);
  forgetErrors(display_);
  display_ = nullptr;
}

Display* X11Connection::display() {
  if (display_ != nullptr && ioFailed(display_)) close();
  if (display_ == nullptr) {
    display_ = openDisplay(name_);
    if (display_ != nullptr) ++generation_;
  }
  return display_;
}

bool X11Connection::syncFailed() {
  if (display_ == nullptr) return true;
  XSync(display_, False);
  return takeErrors(display_) != 0 || ioFailed(display_);
}

bool x11DisplayUsable(const std::string& name) {
  Display* display = openDisplay(name);
  if (display == nullptr) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool xtest = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
  XCloseDisplay(display);
  forgetErrors(display);
  return xtest;
}

}  // namespace orvalis
