#pragma once
// A WebView2 completion or event handler from a callable: IUnknown plus the interface's one
// Invoke, reference counted, deleted with its last reference. Invoke is a C boundary: nothing
// escapes it.
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace dorvex {

template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class ComHandler;

template <typename Interface, typename... Args>
class ComHandler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  ComHandler(const GUID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ~ComHandler() = default;

  GUID iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

// A new handler holding one reference, which the caller releases once it has passed it on.
template <typename Interface, typename Callable>
Interface* make_handler(const GUID& iid, Callable&& callable) {
  return new ComHandler<Interface>(iid, std::forward<Callable>(callable));
}

}  // namespace dorvex
