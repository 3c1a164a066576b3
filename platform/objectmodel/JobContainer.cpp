/*
 * Stores an ordered list of layers and one optional context object, and hands both out through the
 * job container interface. Layers can be appended but not removed or reordered, so an index keeps
 * naming the same layer for the container's life. The concrete class is private to this file;
 * CreateJobContainer makes one and gives it to the caller.
 */
#include "platform/objectmodel/JobContainer.h"

#include <vector>

#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"

namespace {

class JobContainer final : public IJobContainer {
 public:
  NIMBREL_OM_UNKNOWN

  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IJobContainer::kIID) return static_cast<IJobContainer*>(this);
    return nullptr;
  }

  HRESULT get_LayerCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(m_layers.size());
    return S_OK;
  }
  HRESULT get_Layer(LONG index, ILayer** layer) override {
    if (layer == nullptr) return E_POINTER;
    *layer = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= m_layers.size()) return E_INVALIDARG;
    m_layers[static_cast<size_t>(index)].CopyTo(layer);
    return S_OK;
  }
  HRESULT AddLayer(ILayer* layer) override {
    if (layer == nullptr) return E_POINTER;
    m_layers.emplace_back(layer);
    return S_OK;
  }
  HRESULT get_JobContext(IUnknown** context) override {
    if (context == nullptr) return E_POINTER;
    m_context.CopyTo(context);
    // S_FALSE passes a SUCCEEDED test, so a caller must also check the pointer.
    return m_context ? S_OK : S_FALSE;
  }
  HRESULT putref_JobContext(IUnknown* context) override {
    m_context = nimbrel::om::Ref<IUnknown>(context);
    return S_OK;
  }

 private:
  std::vector<nimbrel::om::Ref<ILayer>> m_layers;
  nimbrel::om::Ref<IUnknown> m_context;
};

}  // namespace

namespace nimbrel::om {

HRESULT CreateJobContainer(IJobContainer** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) JobContainer();
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace nimbrel::om
