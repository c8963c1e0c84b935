#include "platform/bridge.h"

#include <cstring>
#include <exception>
#include <memory>

#include <openssl/sha.h>

#include "commands/dispatch.h"
#include "platform/command_thread.h"
#include "platform/navigation.h"
#include "platform/reply_pickup.h"
#include "platform/window_thread.h"
#include "util/base64.h"

namespace palvex::platform {
namespace {

constexpr size_t kMaxCommandNameBytes = 128;
constexpr const char* kBridgeKey = "palvex-command-bridge";
// The rejection of a reply whose page went away meanwhile.
constexpr const char* kPageGone = "the page is gone";

struct Bridge {
  commands::CommandContext context;
  std::string page_origin;
  // Weak: cleared when the view goes.
  WebKitWebView* view = nullptr;
  ReplyHandover handover;
  // Null when the page does not come from the page scheme (the development
  // server): every reply then goes inline. Replies in flight hold it weakly.
  std::shared_ptr<ReplyPickup> pickup;
  // Destroying it does not wait for posted jobs, which still run, so a job must not hold a pointer
  // to the Bridge.
  CommandThread thread;
};

// Foreign frames never load (the navigation policy and the page's policy
// refuse them), so the top-level page's address tells who is calling.
bool from_own_page(const Bridge& bridge) {
  // A view that is gone or has no address yet counts as foreign.
  const char* uri = bridge.view ? webkit_web_view_get_uri(bridge.view) : nullptr;
  return uri && is_own_page(uri, bridge.page_origin);
}

// What the page receives: the envelope text, or a rejection.
struct Reply {
  bool rejected = false;
  std::string text;
};

// Runs on the command thread and touches no JavaScript object. Only an Answered outcome resolves
// the promise; a malformed call is rejected before dispatch, and a command that nobody handles is
// rejected with the not-found text.
Reply answer(const commands::CommandContext& context, const BridgeCall& call) {
  if (!call.malformed.empty()) return {true, call.malformed};
  commands::DispatchOutcome outcome = commands::dispatch_command(context, call.name, call.payload);
  switch (outcome.kind) {
    case commands::DispatchOutcome::Kind::Answered: return {false, std::move(outcome.text)};
    case commands::DispatchOutcome::Kind::Rejected: return {true, std::move(outcome.text)};
    case commands::DispatchOutcome::Kind::NotHandled: break;
  }
  return {true, commands::command_not_found_text(call.name)};
}

// Where a large reply waits for the page's fetch.
struct LargeReplies {
  std::weak_ptr<ReplyPickup> pickup;
  ReplyHandover handover;
};

using PendingPickup = std::pair<std::weak_ptr<ReplyPickup>, std::string>;

// Keeps a large reply for the page to fetch and turns the text into the
// path to fetch it from (an envelope's text starts with "{", a path with
// "/"). A reply that cannot be kept goes inline.
void keep_for_pickup(const LargeReplies& large, Reply& result) {
  if (result.rejected || result.text.size() <= large.handover.largest_inline) return;
  std::shared_ptr<ReplyPickup> pickup = large.pickup.lock();
  if (!pickup) return;
  Result<std::string> id = pickup->put(std::move(result.text));
  if (!id.ok()) return;
  result.text = std::string(kCommandReplyPath) + *id;
  // A page that went away before fetching leaves nothing behind for long.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(large.handover.pickup_wait.count()),
      [](gpointer data) -> gboolean {
        auto* kept = static_cast<PendingPickup*>(data);
        if (auto owner = kept->first.lock()) owner->drop(kept->second);
        return G_SOURCE_REMOVE;
      },
      new PendingPickup(pickup, *id), [](gpointer data) { delete static_cast<PendingPickup*>(data); });
}

// A reply waiting for a live script context to be made in.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  std::string text;
};

void return_in_live_context(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  GError* error = nullptr;
  JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (probe) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(probe), pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    g_object_unref(probe);
  } else {
    // The page went away or changed meanwhile; nothing waits for the reply.
    webkit_script_message_reply_return_error_message(pending->reply, error ? error->message : kPageGone);
    g_clear_error(&error);
  }
  webkit_script_message_reply_unref(pending->reply);
}

// Hands the reply to the page; runs on the window's thread. WebKit reads a
// reply value through the one script context it keeps in this process for
// the page's messages and results, which it lets go after some idle seconds
// and makes anew when next needed. A value made in the message's context and
// returned after such a spell belongs to another engine than the one reading
// it, which corrupted the engine's heap (as did a context of the bridge's
// own). So the value is made in the context that a result from the page has
// just arrived in: the one the reply is read through.
void deliver(GWeakRef* view_ref, WebKitScriptMessageReply* reply, Reply result, const LargeReplies& large) {
  keep_for_pickup(large, result);
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(view_ref));
  if (result.rejected || !view) {
    webkit_script_message_reply_return_error_message(reply, view ? result.text.c_str() : kPageGone);
    webkit_script_message_reply_unref(reply);
  } else {
    webkit_web_view_evaluate_javascript(view, "undefined", -1, nullptr, nullptr, nullptr, return_in_live_context,
                                        new PendingReply{reply, std::move(result.text)});
  }
  if (view) g_object_unref(view);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  if (!from_own_page(*bridge)) {
    webkit_script_message_reply_return_error_message(reply, kForeignPageRejection);
    return TRUE;
  }
  auto call = std::make_shared<BridgeCall>(read_bridge_call(message));
  webkit_script_message_reply_ref(reply);
  // The context and the view are copied into the job: the bridge may be
  // gone by the time a late job finishes.
  std::shared_ptr<GWeakRef> view_ref(g_new0(GWeakRef, 1), [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    g_free(ref);
  });
  g_weak_ref_init(view_ref.get(), bridge->view);
  const LargeReplies large{bridge->pickup, bridge->handover};
  bridge->thread.post([context = bridge->context, call, reply, view_ref, large] {
    Reply result;
    try {
      result = answer(context, *call);
    } catch (const std::exception& e) {
      // The page's promise must settle even when a body fails unexpectedly.
      result = Reply{true, std::string("command ") + call->name + " failed: " + e.what()};
    } catch (...) {
      result = Reply{true, std::string("command ") + call->name + " failed"};
    }
    post_to_window_thread([view_ref, reply, large, result = std::move(result)]() mutable {
      deliver(view_ref.get(), reply, std::move(result), large);
    });
  });
  return TRUE;
}

// A string property of the message, or none.
bool string_property(JSCValue* object, const char* name, std::string* out) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool ok = value && jsc_value_is_string(value);
  if (ok) {
    char* text = jsc_value_to_string(value);
    ok = text != nullptr;
    if (ok) out->assign(text);
    g_free(text);
  }
  if (value) g_object_unref(value);
  return ok;
}

}  // namespace

// Checks run from cheap to costly: name, name length, the raw-bytes mark, and only then the
// arguments as JSON. The first failure sets malformed and leaves the payload at its default, which
// answer never passes on.
BridgeCall read_bridge_call(JSCValue* message) {
  BridgeCall call;
  if (!message || !jsc_value_is_object(message) || !string_property(message, "cmd", &call.name)) {
    call.malformed = "the call names no command";
    return call;
  }
  // The limit counts bytes, not characters: 128 pass and 129 are refused. The refusal leaves the
  // long name out of its text.
  if (call.name.size() > kMaxCommandNameBytes) {
    call.malformed = "the call's command name is too long";
    return call;
  }
  // The page script marks a typed array or buffer as raw bytes: their JSON
  // form would pass for an object of arguments.
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  // Only a real boolean true counts; a missing property reads as undefined and means ordinary
  // arguments.
  const bool raw = bytes && jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
  if (bytes) g_object_unref(bytes);
  if (raw) {
    call.payload = commands::CallPayload::raw_bytes();
    return call;
  }
  JSCValue* args = jsc_value_object_get_property(message, "args");
  char* json = args ? jsc_value_to_json(args, 0) : nullptr;
  size_t size = json ? std::strlen(json) : 0;
  // Measured on the compact JSON text without its terminator; exactly 16,777,216 bytes still pass.
  if (size > kMaxCallArgsBytes) {
    call.malformed = "the arguments of command `" + call.name + "` are too large";
  } else {
    // undefined and functions have no JSON form; they read as "not JSON".
    call.payload = commands::CallPayload::from_json_text(json ? std::string_view(json, size) : std::string_view());
  }
  g_free(json);
  if (args) g_object_unref(args);
  return call;
}

std::string bridge_page_script() {
  return std::string(R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[")JS") +
         kBridgeHandlerName + R"JS("];
  if (!channel) return;
  function reason(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  // A large reply arrives as the path of its one fetch from the page's own
  // scheme; the envelope is read from the response's bytes.
  function envelope(name, text) {
    if (typeof text !== "string" || text.charAt(0) !== "/") return JSON.parse(text);
    return window.fetch(text, { cache: "no-store" }).then(function (response) {
      if (!response.ok) throw "the reply of command `" + name + "` could not be fetched";
      return response.json();
    }).then(null, function (error) { return Promise.reject(reason(error)); });
  }
  function invoke(name, args) {
    var message = isBytes(args) ? { cmd: name, bytes: true } : { cmd: name, args: args === undefined ? {} : args };
    var sent;
    try {
      sent = channel.postMessage(message);
    } catch (error) {
      return Promise.reject(reason(error));
    }
    return Promise.resolve(sent).then(
      function (text) { return envelope(name, text); },
      function (error) { return Promise.reject(reason(error)); });
  }
  Object.defineProperty(window, "palvexInvoke", { value: invoke, writable: false, configurable: false });
})();
)JS";
}

std::string bridge_script_hash_source() {
  std::string source = bridge_page_script();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The browser hashes the exact script text, so even a changed space gives a different policy
  // source.
  SHA256(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  return "'sha256-" + util::base64_encode(digest) + "'";
}

void install_command_bridge(WebKitWebView* view, commands::CommandContext context, std::string page_origin,
                            ReplyHandover handover) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  auto* bridge = new Bridge{std::move(context), std::move(page_origin), view, handover, nullptr, {}};
  if (bridge->page_origin == kPageOrigin) bridge->pickup = std::make_shared<ReplyPickup>(handover.largest_waiting);
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&bridge->view));
  // The bridge lives as long as the content manager whose signal it serves.
  g_object_set_data_full(G_OBJECT(manager), kBridgeKey, bridge, [](gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    if (bridge->view) g_object_remove_weak_pointer(G_OBJECT(bridge->view), reinterpret_cast<gpointer*>(&bridge->view));
    delete bridge;
  });
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_call), bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);

  std::string source = bridge_page_script();
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

PageReply serve_command_reply(const PageRequest& request) {
  PageReply none{404, "", "not found", {}};
  WebKitUserContentManager* manager = request.view ? webkit_web_view_get_user_content_manager(request.view) : nullptr;
  auto* bridge = manager ? static_cast<Bridge*>(g_object_get_data(G_OBJECT(manager), kBridgeKey)) : nullptr;
  if (!bridge || !bridge->pickup || bridge->view != request.view || !from_own_page(*bridge)) return none;
  // A same-origin fetch may send no Origin; one that names another is refused.
  if (!request.origin.empty() && request.origin != bridge->page_origin) return none;
  std::optional<std::string> text = bridge->pickup->take(request.path.substr(kCommandReplyPath.size()));
  if (!text) return none;
  return PageReply{200,
                   "application/json",
                   std::move(*text),
                   {{"Cache-Control", "no-store"},
                    {"Cross-Origin-Resource-Policy", "same-origin"},
                    {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace palvex::platform
