#include "platform/win32/win32.h"

#include <netlistmgr.h>

#include <algorithm>
#include <new>

#include "platform/win32/text.h"

namespace qn::win32 {
namespace {

// Releases a COM interface on every way out.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_) p_->Release();
  }
  T** out() noexcept { return &p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM for the calling thread for as long as the call runs. A thread already in an
// apartment (the tray's window thread, a single-threaded one) is used as it is, and left so.
class ComScope {
 public:
  ComScope() noexcept : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  bool usable() const noexcept { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

NetCategory category_of(NLM_NETWORK_CATEGORY c) noexcept {
  switch (c) {
    case NLM_NETWORK_CATEGORY_PUBLIC: return NetCategory::public_net;
    case NLM_NETWORK_CATEGORY_PRIVATE: return NetCategory::private_net;
    case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED: return NetCategory::domain;
  }
  return NetCategory::unknown;
}

std::string name_of(INetwork& network) {
  BSTR name = nullptr;
  std::string out;
  if (SUCCEEDED(network.GetName(&name)) && name) out = narrow(std::wstring_view(name));
  ::SysFreeString(name);
  return out;
}

}  // namespace

std::vector<NetworkCategory> connected_network_categories() noexcept {
  std::vector<NetworkCategory> out;
  ComScope com;
  if (!com.usable()) return out;
  ComRef<INetworkListManager> manager;
  if (FAILED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                IID_INetworkListManager,
                                reinterpret_cast<void**>(manager.out()))) ||
      !manager) {
    return out;
  }
  ComRef<IEnumNetworks> networks;
  if (FAILED(manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.out())) || !networks) {
    return out;
  }
  try {
    for (;;) {
      ComRef<INetwork> network;
      ULONG fetched = 0;
      if (networks->Next(1, network.out(), &fetched) != S_OK || fetched != 1 || !network) break;
      NetworkCategory n;
      n.name = name_of(*network.operator->());
      // Every network Windows knows has a name; Wine lists each adapter nameless and always
      // public, which says nothing of how the system treats it.
      if (n.name.empty()) continue;
      if (std::any_of(out.begin(), out.end(),
                      [&](const NetworkCategory& o) { return o.name == n.name; })) {
        continue;
      }
      NLM_NETWORK_CATEGORY c;
      n.category = SUCCEEDED(network->GetCategory(&c)) ? category_of(c) : NetCategory::unknown;
      out.push_back(std::move(n));
    }
  } catch (const std::bad_alloc&) {
    out.clear();  // no memory: say nothing rather than half
  }
  return out;
}

}  // namespace qn::win32
