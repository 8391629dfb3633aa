#pragma once
// The web context's two schemes: the application scheme serves the packed web application under its content
// security policy, and the ipc scheme carries raw-body calls (POSTs whose body is the call's raw body or its
// JSON arguments) into the page bridge.
#include <string>

#include <webkit2/webkit2.h>

#include "gtk/page_bridge.h"
#include "resources/asset_bundle.h"

namespace kestrin::gtk {

class UriSchemes {
 public:
  /// Registers both schemes on `context`, which must not outlive this object.
  UriSchemes(WebKitWebContext* context, const resources::AssetBundle& assets, PageBridge& bridge);
  UriSchemes(const UriSchemes&) = delete;
  UriSchemes& operator=(const UriSchemes&) = delete;

 private:
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);

  const resources::AssetBundle& assets_;
  const std::string content_security_policy_;
  PageBridge& bridge_;
};

}  // namespace kestrin::gtk
