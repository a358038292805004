#pragma once
// The COM objects the host hands to WebView2: one IUnknown for all of them, and completion or
// event handlers made from a callable.
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace dorvex {

// IUnknown for an object that implements `Interface`, answering to its id and IUnknown's:
// reference counted from one, deleted with its last reference.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const GUID& iid) : iid_(iid) {}
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) final {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() final { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() final {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  GUID iid_;
  std::atomic<ULONG> references_{1};
};

template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class ComHandler;

// A handler: the interface's one Invoke, a C boundary that nothing escapes.
template <typename Interface, typename... Args>
class ComHandler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public ComObject<Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;

  ComHandler(const GUID& iid, Function function)
      : ComObject<Interface>(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ~ComHandler() override = default;

  Function function_;
};

// A new handler holding one reference, which the caller releases once it has passed it on.
template <typename Interface, typename Callable>
Interface* make_handler(const GUID& iid, Callable&& callable) {
  return new ComHandler<Interface>(iid, std::forward<Callable>(callable));
}

}  // namespace dorvex
