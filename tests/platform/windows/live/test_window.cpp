#include "test_window.h"

#include <thread>

namespace orvalis::test {
namespace {

constexpr wchar_t kClassName[] = L"OrvalisTestWindow";

COLORREF colour(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

}  // namespace

TestWindow::TestWindow() {
  width_ = GetSystemMetrics(SM_CXSCREEN);
  height_ = GetSystemMetrics(SM_CYSCREEN);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &TestWindow::procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  RegisterClassW(&windowClass);
  window_ = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"orvalis test", WS_POPUP | WS_VISIBLE, 0, 0, width_, height_,
                            nullptr, nullptr, windowClass.hInstance, this);
  if (window_ == nullptr) return;
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetForegroundWindow(window_);
  SetFocus(window_);
  InvalidateRect(window_, nullptr, TRUE);
  UpdateWindow(window_);
  pumpUntil([this] { return painted_; });
  // What was painted reaches the screen once the queue has been quiet a while.
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
}

TestWindow::~TestWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
}

bool TestWindow::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MSG message;
    bool any = false;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
      any = true;
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TestWindow::paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window_, &paint);
  const int halfW = width_ / 2, halfH = height_ / 2;
  const RECT quadrants[4] = {
      {0, 0, halfW, halfH}, {halfW, 0, width_, halfH}, {0, halfH, halfW, height_}, {halfW, halfH, width_, height_}};
  for (int i = 0; i < 4; ++i) {
    HBRUSH brush = CreateSolidBrush(colour(kQuadrants[i]));
    FillRect(dc, &quadrants[i], brush);
    DeleteObject(brush);
  }
  EndPaint(window_, &paint);
  GdiFlush();
  painted_ = true;
}

LRESULT CALLBACK TestWindow::procedure(HWND window, UINT id, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, id, w, l);
  switch (id) {
    case WM_PAINT:
      self->paint();
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      self->messages.push_back({id, w, l});
      return 0;
    default:
      return DefWindowProcW(window, id, w, l);
  }
}

}  // namespace orvalis::test
