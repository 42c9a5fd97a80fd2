#include "support/typing_window.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace orvalis::test {

TypingWindow::TypingWindow() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    error_ = "cannot open the display";
    return;
  }
  // The input method built into Xlib, whatever XMODIFIERS names.
  XSetLocaleModifiers("@im=none");
  im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
  if (im_ == nullptr) {
    error_ = "no input method";
    return;
  }
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ExposureMask | KeyPressMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_, XNFocusWindow,
                  window_, nullptr);
  if (ic_ == nullptr) {
    error_ = "no input context";
    return;
  }
  XMapRaised(display_, window_);
  XEvent event;
  do XNextEvent(display_, &event);
  while (event.type != Expose);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSetICFocus(ic_);
  // A first lookup loads the keyboard map, as a running application has long
  // done by the time keys arrive; from here on it follows every change.
  XKeysymToKeycode(display_, XK_a);
  XSync(display_, False);
  if (::pipe(stopPipe_) != 0) {
    error_ = "no pipe";
    return;
  }
  reader_ = std::thread([this] { run(); });
}

TypingWindow::~TypingWindow() {
  if (reader_.joinable()) {
    const char stop = 0;
    [[maybe_unused]] const auto written = ::write(stopPipe_[1], &stop, 1);
    reader_.join();
  }
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
  if (ic_ != nullptr) XDestroyIC(ic_);
  if (im_ != nullptr) XCloseIM(im_);
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void TypingWindow::run() {
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (XFilterEvent(&event, None)) continue;
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        std::lock_guard lock(mutex_);
        ++mappingNotifies_;
      } else if (event.type == KeyPress) {
        char buffer[64];
        KeySym sym = NoSymbol;
        int status = 0;  // Xlib's Status
        const int length = Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &sym, &status);
        Press press{event.xkey.keycode, event.xkey.state, {}};
        if ((status == XLookupChars || status == XLookupBoth) && length > 0) press.text.assign(buffer, length);
        std::lock_guard lock(mutex_);
        text_ += press.text;
        presses_.push_back(std::move(press));
        changed_.notify_all();
      }
    }
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
  }
}

std::string TypingWindow::textOf(std::size_t bytes, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, within, [&] { return text_.size() >= bytes; });
  return text_;
}

std::vector<TypingWindow::Press> TypingWindow::presses() {
  std::lock_guard lock(mutex_);
  return presses_;
}

std::size_t TypingWindow::mappingNotifies() {
  std::lock_guard lock(mutex_);
  return mappingNotifies_;
}

void TypingWindow::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
  presses_.clear();
  mappingNotifies_ = 0;
}

}  // namespace orvalis::test
