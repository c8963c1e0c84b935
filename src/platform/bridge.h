// The page's command bridge: a script message handler with reply on the web
// view, and a document-start script that gives the page
//   window.palvexInvoke(name, args) -> Promise
// resolving with the reply envelope (parsed in the page from JSON text, so
// its key order survives) or rejecting with the bridge's text. Bodies run on
// the command thread; replies go back on the window's thread, a large one as
// a path the page script fetches the text from once.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>

#include "app_state.h"
#include "commands/args.h"
#include "commands/dispatch.h"
#include "platform/page_scheme.h"

namespace palvex::platform {

// The message handler's name: window.webkit.messageHandlers.palvex.
inline constexpr const char* kBridgeHandlerName = "palvex";
// The largest arguments text a call may carry.
inline constexpr size_t kMaxCallArgsBytes = 16u * 1024u * 1024u;

// The rejection of a call from a page of another origin.
inline constexpr const char* kForeignPageRejection = "the command bridge answers only the desk's own page";

// How replies reach the page. A reply text longer than `largest_inline`
// reaches it as the body of one fetch from the page's own scheme (under
// kCommandReplyPath) rather than as a script string: a string of megabytes
// costs tens of milliseconds more on its way. A reply not fetched within
// `pickup_wait` is dropped; while `largest_waiting` bytes wait already, the
// next large reply goes inline.
struct ReplyHandover {
  size_t largest_inline = 256u * 1024u;
  std::chrono::milliseconds pickup_wait{60000};
  size_t largest_waiting = 64u * 1024u * 1024u;
};

// The scheme path under which such a reply is fetched, once, by its id.
inline constexpr std::string_view kCommandReplyPath = "/command-reply/";

// Installs the handler and the page script on the view's content manager.
// Call before the page is loaded. `state` may be null (calls are then
// rejected); the bridge keeps its own share of it for the view's lifetime.
// Only a top-level page of `page_origin` is answered; the script is given
// to top frames alone. Large replies are fetched through
// serve_command_reply when the page comes from the page scheme; from any
// other origin (the development server) every reply goes inline.
// Start-up wires the context's page events and launch at login.
void install_command_bridge(WebKitWebView* view, commands::CommandContext context,
                            std::string page_origin = kPageOrigin, ReplyHandover handover = {});

// The page scheme's route of kCommandReplyPath: the reply kept under the
// path's id, given once, and only to the desk's own page in the view whose
// bridge kept it; anything else is "not found" and leaves the reply waiting.
PageReply serve_command_reply(const PageRequest& request);

// One call as the page sent it: a command name and its arguments, or the
// reason it is malformed.
struct BridgeCall {
  std::string name;
  commands::CallPayload payload;
  std::string malformed;  // empty for a well-formed call
};

// Reads {cmd, args} from the page's message. Must run on the window's thread.
BridgeCall read_bridge_call(JSCValue* message);

// The script installed at document start.
std::string bridge_page_script();

// Its hash as a content-security-policy source: 'sha256-<base64>'.
std::string bridge_script_hash_source();

}  // namespace palvex::platform
