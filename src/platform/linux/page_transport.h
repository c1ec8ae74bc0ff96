// How the framework's page bridge reaches the native side in WebKit: a
// script message handler with reply, registered in a script world of the
// bridge's own, so that no page script and no frame can reach it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "framework/backend.h"

namespace tessaryn::linux_backend {

// Name of the script message handler the bridge posts to, and of the script
// world it lives in.
inline constexpr std::string_view kBridgeHandlerName = "tessarynBridge";
inline constexpr std::string_view kBridgeWorldName = "tessaryn-bridge";

// The handler's postMessage answers with a promise of the reply's value.
inline fw::PageTransport page_transport() {
  return {"(function () {\n"
          "    var handlers = window.webkit && window.webkit.messageHandlers;\n"
          "    var channel = handlers && handlers[" +
              base::json_string_literal(kBridgeHandlerName) +
              "];\n"
              "    return channel ? channel.postMessage.bind(channel) : null;\n"
              "  })()",
          std::string(kBridgeWorldName)};
}

}  // namespace tessaryn::linux_backend
