// The drawing-delegate wrapper class of the tree library.
#include "platform/arborell/LayerDrawWrapper.h"

#include <mutex>

#include "display/IMultiLODTree.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/LayerDrawDelegate.h"
#include "platform/objectmodel/ObjectBase.h"

namespace MLT {
namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Has three interface bases and so three IUnknown parts; Find decides which one stands for the
// object.
class LayerDrawWrapper final : public ILayerDrawDelegate, public ILayerDrawWrapper, public ILayerDrawWrapperLayer {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is answered through the same base each time, because COM compares objects by that
    // pointer.
    if (riid == IID_IUnknown || riid == ILayerDrawDelegate::kIID) return static_cast<ILayerDrawDelegate*>(this);
    if (riid == ILayerDrawWrapper::kIID) return static_cast<ILayerDrawWrapper*>(this);
    if (riid == ILayerDrawWrapperLayer::kIID) return static_cast<ILayerDrawWrapperLayer*>(this);
    return nullptr;
  }

  HRESULT DrawFeature(IFeature* feature, IGeometry* shape, LONG phase, IUnknown* display) override {
    if (feature == nullptr) return E_INVALIDARG;
    if (Ref<IMultiLODTree> tree = QueryAs<IMultiLODTree>(display)) {
      // A display can be a tree without recording, so the registry is asked before the feature is
      // handed over. The result of the output call is not looked at: the feature is drawn in
      // either case.
      if (MLT_Handler::RecordingHandlerOf(tree.get()) != nullptr) tree->OutputFeatureNode(feature, shape, 0);
    }
    return m_delegate ? m_delegate->DrawFeature(feature, shape, phase, display) : S_FALSE;
  }

  HRESULT putref_Delegate(IUnknown* d) override {
    Ref<ILayerDrawDelegate> delegate = QueryAs<ILayerDrawDelegate>(d);
    // Null is accepted and clears the delegate; an object of another kind is refused and the old
    // delegate stays.
    if (d != nullptr && !delegate) return E_INVALIDARG;
    m_delegate = delegate;
    return S_OK;
  }
  HRESULT get_Delegate(IUnknown** d) override {
    if (d == nullptr) return E_POINTER;
    *d = nullptr;
    // The caller gets its own reference and must release it.
    if (m_delegate) (*d = m_delegate.get())->AddRef();
    return S_OK;
  }
  // Stored without AddRef, so the layer has to outlive its use here or be reset to null first.
  HRESULT putref_Layer(IUnknown* layer) override { return m_layer = layer, S_OK; }
  HRESULT get_Layer(IUnknown** layer) override {
    if (layer == nullptr) return E_POINTER;
    *layer = m_layer;
    if (m_layer != nullptr) m_layer->AddRef();
    return S_OK;
  }

 private:
  ~LayerDrawWrapper() = default;
  Ref<ILayerDrawDelegate> m_delegate;
  IUnknown* m_layer = nullptr;
};

}  // namespace

// Repeated or concurrent calls register the class a single time.
void RegisterLayerDrawWrapper() {
  static std::once_flag once;
  std::call_once(once, [] { nimbrel::om::RegisterCreatable<LayerDrawWrapper>(CLSID_LayerDrawWrapper); });
}

}  // namespace MLT
