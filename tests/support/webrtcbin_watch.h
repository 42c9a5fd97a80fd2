#pragma once
// Notes every webrtcbin element the process puts into a bin from now on (an
// emission hook on GstBin's "element-added", which every gst_bin_add emits) and
// holds a weak reference on each, so that a test can see whether all of them
// have been finalized.
#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace orvalis::testing {

class WebrtcbinWatch {
 public:
  WebrtcbinWatch() : state_(std::make_shared<State>()) {
    gst_init(nullptr, nullptr);
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, &WebrtcbinWatch::onAdded, new std::shared_ptr<State>(state_),
                                       [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~WebrtcbinWatch() { g_signal_remove_emission_hook(signal_, hook_); }

  std::size_t made() const {
    std::lock_guard lock(state_->mutex);
    return state_->made;
  }
  std::size_t alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->made - state_->finalized;
  }

  WebrtcbinWatch(const WebrtcbinWatch&) = delete;
  WebrtcbinWatch& operator=(const WebrtcbinWatch&) = delete;

 private:
  struct State {
    mutable std::mutex mutex;
    std::size_t made = 0;
    std::size_t finalized = 0;
  };

  static gboolean onAdded(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 2) return TRUE;
    auto* element = static_cast<GObject*>(g_value_get_object(&values[1]));
    if (!element || std::string_view(G_OBJECT_TYPE_NAME(element)) != "GstWebRTCBin") return TRUE;
    const auto& state = *static_cast<std::shared_ptr<State>*>(data);
    {
      std::lock_guard lock(state->mutex);
      ++state->made;
    }
    // The reference is the callback's own: the element may outlive the watch.
    g_object_weak_ref(element, &WebrtcbinWatch::onFinalized, new std::shared_ptr<State>(state));
    return TRUE;
  }

  static void onFinalized(gpointer data, GObject*) {
    auto* state = static_cast<std::shared_ptr<State>*>(data);
    {
      std::lock_guard lock((*state)->mutex);
      ++(*state)->finalized;
    }
    delete state;
  }

  std::shared_ptr<State> state_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

}  // namespace orvalis::testing
