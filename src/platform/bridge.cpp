#include "platform/bridge.h"

#include <cstring>
#include <exception>
#include <memory>

#include <openssl/sha.h>

#include "commands/dispatch.h"
#include "platform/command_thread.h"
#include "platform/navigation.h"
#include "platform/window_thread.h"
#include "util/base64.h"

namespace palvex::platform {
namespace {

constexpr size_t kMaxCommandNameBytes = 128;
// The rejection of a reply whose page went away meanwhile.
constexpr const char* kPageGone = "the page is gone";

struct Bridge {
  commands::CommandContext context;
  std::string page_origin;
  // Weak: cleared when the view goes.
  WebKitWebView* view = nullptr;
  CommandThread thread;
};

// Foreign frames never load (the navigation policy and the page's policy
// refuse them), so the top-level page's address tells who is calling.
bool from_own_page(const Bridge& bridge) {
  const char* uri = bridge.view ? webkit_web_view_get_uri(bridge.view) : nullptr;
  return uri && is_own_page(uri, bridge.page_origin);
}

// What the page receives: the envelope text, or a rejection.
struct Reply {
  bool rejected = false;
  std::string text;
};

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
void deliver(GWeakRef* view_ref, WebKitScriptMessageReply* reply, Reply result) {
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
  bridge->thread.post([context = bridge->context, call, reply, view_ref] {
    Reply result;
    try {
      result = answer(context, *call);
    } catch (const std::exception& e) {
      // The page's promise must settle even when a body fails unexpectedly.
      result = Reply{true, std::string("command ") + call->name + " failed: " + e.what()};
    } catch (...) {
      result = Reply{true, std::string("command ") + call->name + " failed"};
    }
    post_to_window_thread([view_ref, reply, result = std::move(result)]() mutable {
      deliver(view_ref.get(), reply, std::move(result));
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

BridgeCall read_bridge_call(JSCValue* message) {
  BridgeCall call;
  if (!message || !jsc_value_is_object(message) || !string_property(message, "cmd", &call.name)) {
    call.malformed = "the call names no command";
    return call;
  }
  if (call.name.size() > kMaxCommandNameBytes) {
    call.malformed = "the call's command name is too long";
    return call;
  }
  // The page script marks a typed array or buffer as raw bytes: their JSON
  // form would pass for an object of arguments.
  JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
  const bool raw = bytes && jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
  if (bytes) g_object_unref(bytes);
  if (raw) {
    call.payload = commands::CallPayload::raw_bytes();
    return call;
  }
  JSCValue* args = jsc_value_object_get_property(message, "args");
  char* json = args ? jsc_value_to_json(args, 0) : nullptr;
  size_t size = json ? std::strlen(json) : 0;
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
  function invoke(name, args) {
    var message = isBytes(args) ? { cmd: name, bytes: true } : { cmd: name, args: args === undefined ? {} : args };
    var sent;
    try {
      sent = channel.postMessage(message);
    } catch (error) {
      return Promise.reject(reason(error));
    }
    return Promise.resolve(sent).then(
      function (text) { return JSON.parse(text); },
      function (error) { return Promise.reject(reason(error)); });
  }
  Object.defineProperty(window, "palvexInvoke", { value: invoke, writable: false, configurable: false });
})();
)JS";
}

std::string bridge_script_hash_source() {
  std::string source = bridge_page_script();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  return "'sha256-" + util::base64_encode(digest) + "'";
}

void install_command_bridge(WebKitWebView* view, commands::CommandContext context, std::string page_origin) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  auto* bridge = new Bridge{std::move(context), std::move(page_origin), view, {}};
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&bridge->view));
  // The bridge lives as long as the content manager whose signal it serves.
  g_object_set_data_full(G_OBJECT(manager), "palvex-command-bridge", bridge, [](gpointer data) {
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

}  // namespace palvex::platform
