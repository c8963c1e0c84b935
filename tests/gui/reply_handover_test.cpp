// Large command replies in a real web view: the page fetches them once from
// its own scheme and gets the same envelope the inline path gives, and no
// other page, view or second fetch can read them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/command_desk.h"
#include "platform/bridge.h"
#include "platform/navigation.h"
#include "platform/page_scheme.h"
#include "web_view_harness.h"

namespace palvex::platform {
namespace {

using nlohmann::ordered_json;

const std::string kOwnPage = "palvex://localhost/";

class ReplyHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    desk_.add_user("palvex", "first-password");
    token_ = desk_.sign_in("palvex", "first-password");
    ASSERT_FALSE(token_.empty());
    // 1,500 members whose names need escaping and are not ASCII: a list of
    // about half a megabyte, above the default inline limit.
    desk_.exec(
        "INSERT INTO members (palvex_user_id, name, account_status, plan_name, access_allowed, created_at, updated_at) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "SELECT i, 'M\u00e9mber \"' || i || '\" \\ \u2713 \U0001F3CB', 'active', 'Gold ' || (i % 7), i % 2, "
        "'2027-01-01T00:00:00Z', '2027-01-01T00:00:00Z' FROM n");
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    PageServer server;
    server.routes.push_back({std::string(kCommandReplyPath), serve_command_reply});
    register_page_scheme(context_, std::move(server));
  }
  void TearDown() override {
    views_.clear();
    if (context_) g_object_unref(context_);
  }

  // A view on the scheme's context showing the desk's own page, with a
  // bridge when `handover` is given.
  testing::WebViewHarness* open(const ReplyHandover* handover) {
    views_.push_back(std::make_unique<testing::WebViewHarness>(context_));
    testing::WebViewHarness* view = views_.back().get();
    if (handover) install_command_bridge(view->view(), {desk_.state(), {}, {}, nullptr}, kPageOrigin, *handover);
    EXPECT_TRUE(view->load_html("<!doctype html><title>desk</title>", kOwnPage));
    return view;
  }

  static ordered_json parsed(const std::string& text) {
    ordered_json out = ordered_json::parse(text, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << text.substr(0, 300);
    return out;
  }

  // In `view`, keeps every fetch of a reply from happening and returns the
  // path the bridge asked it to fetch for a list of every member.
  std::string withheld_reply_path(testing::WebViewHarness* view) {
    ordered_json out = parsed(view->run_in_page(token_js() + R"JS(
      let asked = null;
      const fetch = window.fetch;
      window.fetch = (path) => { asked = path; return Promise.reject(new Error("withheld")); };
      let outcome;
      try {
        await window.palvexInvoke("list_members", { session_token: TOKEN, search: "", filter: "" });
        outcome = "resolved";
      } catch (e) {
        outcome = String(e);
      }
      window.fetch = fetch;
      return JSON.stringify({ asked, outcome });
    )JS"));
    EXPECT_EQ(out["outcome"], "withheld");
    return out["asked"].is_string() ? out["asked"].get<std::string>() : "";
  }

  // Fetches `url` in `view`: its status and body, or the fetch's failure.
  static ordered_json fetch_in(testing::WebViewHarness* view, const std::string& url) {
    return parsed(view->run_in_page("const url = " + ordered_json(url).dump() + R"JS(;
      try {
        const r = await fetch(url);
        return JSON.stringify({ status: r.status, body: await r.text(),
                                cache: r.headers.get("cache-control"),
                                resource: r.headers.get("cross-origin-resource-policy"),
                                type: r.headers.get("content-type") });
      } catch (e) {
        return JSON.stringify({ failed: String(e) });
      }
    )JS"));
  }

  std::string token_js() const { return "const TOKEN = " + ordered_json(token_).dump() + ";\n"; }

  fakes::CommandDesk desk_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<testing::WebViewHarness>> views_;
};

// The same calls through a bridge that hands every reply over by fetch and
// one that keeps every reply inline give the same envelopes, key order
// included; the default limit sends the large list, and only it, by fetch.
TEST_F(ReplyHandoverTest, FetchedRepliesEqualInlineOnes) {
  const ReplyHandover all_fetched{0, std::chrono::seconds(60)};
  const ReplyHandover all_inline{std::numeric_limits<size_t>::max(), std::chrono::seconds(60)};
  const ReplyHandover by_default;
  const std::string calls = token_js() + R"JS(
    const fetched = [];
    const fetch = window.fetch;
    window.fetch = (path, options) => { fetched.push(path); return fetch(path, options); };
    const replies = [];
    for (const [name, args] of [
      ["list_members", { session_token: TOKEN, search: "", filter: "" }],
      ["list_members", { session_token: TOKEN, search: "1", filter: "access_allowed" }],
      ["get_member", { session_token: TOKEN, member_id: 7 }],
      ["get_member", { session_token: TOKEN, member_id: 99999 }],
      ["list_members", { session_token: "not-a-session", search: "", filter: "" }],
    ]) {
      replies.push(JSON.stringify(await window.palvexInvoke(name, args)));
    }
    window.fetch = fetch;
    return JSON.stringify({ replies, fetched });
  )JS";
  ordered_json fetched = parsed(open(&all_fetched)->run_in_page(calls));
  ordered_json inline_ = parsed(open(&all_inline)->run_in_page(calls));
  ordered_json mixed = parsed(open(&by_default)->run_in_page(calls));
  ASSERT_EQ(inline_["replies"].size(), 5u);
  EXPECT_EQ(fetched["replies"], inline_["replies"]);
  EXPECT_EQ(mixed["replies"], inline_["replies"]);
  EXPECT_EQ(fetched["fetched"].size(), 5u);
  EXPECT_TRUE(inline_["fetched"].empty());
  ASSERT_EQ(mixed["fetched"].size(), 1u);
  EXPECT_EQ(mixed["fetched"][0].get<std::string>().rfind(std::string(kCommandReplyPath), 0), 0u);

  // What the page parsed is the desk's own reply, whole.
  const std::string direct =
      desk_.call("list_members", ordered_json{{"session_token", token_}, {"search", ""}, {"filter", ""}}.dump()).text;
  ASSERT_GT(direct.size(), by_default.largest_inline);
  EXPECT_EQ(parsed(fetched["replies"][0].get<std::string>()), parsed(direct));
  EXPECT_EQ(parsed(direct)["data"].size(), 1500u);
  EXPECT_EQ(parsed(inline_["replies"][4].get<std::string>())["ok"], false);
}

// A reply's path gives the reply once, to the page of the view whose bridge
// kept it: not to a page of another origin in that view, not to the desk's
// page in another view, and not a second time.
TEST_F(ReplyHandoverTest, AReplyIsGivenOnceAndOnlyToItsOwnPage) {
  const ReplyHandover handover;
  testing::WebViewHarness* own = open(&handover);
  const std::string path = withheld_reply_path(own);
  ASSERT_EQ(path.rfind(std::string(kCommandReplyPath), 0), 0u) << path;
  const std::string url = "palvex://localhost" + path;

  testing::WebViewHarness* other_view = open(nullptr);
  EXPECT_EQ(fetch_in(other_view, url)["status"], 404);
  for (const char* base : {"http://127.0.0.1:9/", "palvex://localhost.invalid/"}) {
    ASSERT_TRUE(own->load_html("<!doctype html><title>foreign</title>", base));
    ordered_json foreign = fetch_in(own, url);
    EXPECT_TRUE(foreign.contains("failed") || foreign["status"] == 404) << base << ": " << foreign.dump();
  }

  // None of those used it up: back on its own page the reply is there once.
  ASSERT_TRUE(own->load_html("<!doctype html><title>desk</title>", kOwnPage));
  ordered_json first = fetch_in(own, url);
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["type"], "application/json");
  EXPECT_EQ(first["cache"], "no-store");
  EXPECT_EQ(first["resource"], "same-origin");
  EXPECT_EQ(parsed(first["body"].get<std::string>())["data"].size(), 1500u);
  EXPECT_EQ(fetch_in(own, url)["status"], 404);
  // A made-up id is nothing either.
  EXPECT_EQ(fetch_in(own, "palvex://localhost/command-reply/00000000-0000-4000-8000-000000000000")["status"], 404);
}

// A reply the page never fetches is dropped after the wait; the page's call
// for it fails with the bridge's text instead of hanging.
TEST_F(ReplyHandoverTest, AnUnfetchedReplyIsDroppedAfterTheWait) {
  const ReplyHandover handover{0, std::chrono::milliseconds(200)};
  testing::WebViewHarness* own = open(&handover);
  const std::string path = withheld_reply_path(own);
  ASSERT_FALSE(path.empty());
  testing::spin_for(600);
  EXPECT_EQ(fetch_in(own, "palvex://localhost" + path)["status"], 404);

  // A reply whose fetch finds nothing rejects the call with the bridge's text.
  ordered_json out = parsed(own->run_in_page(token_js() + R"JS(
    const fetch = window.fetch;
    window.fetch = (path, options) => fetch(path, options).then((r) => fetch(path, options));
    try {
      await window.palvexInvoke("list_members", { session_token: TOKEN, search: "", filter: "" });
      return JSON.stringify({ outcome: "resolved" });
    } catch (e) {
      return JSON.stringify({ outcome: String(e) });
    } finally {
      window.fetch = fetch;
    }
  )JS"));
  EXPECT_EQ(out["outcome"], "the reply of command `list_members` could not be fetched");
}

// A page that stops fetching cannot make the desk keep replies without
// bound: while one list waits and another would pass the total, that one
// arrives inline; once the waiting one is fetched, replies go by fetch again.
TEST_F(ReplyHandoverTest, RepliesWaitingPastTheTotalGoInline) {
  const std::string list =
      desk_.call("list_members", ordered_json{{"session_token", token_}, {"search", ""}, {"filter", ""}}.dump()).text;
  const ReplyHandover handover{0, std::chrono::seconds(60), list.size() + list.size() / 2};
  testing::WebViewHarness* own = open(&handover);
  const std::string path = withheld_reply_path(own);
  ASSERT_FALSE(path.empty());

  const std::string calls = token_js() + R"JS(
    const fetched = [];
    const fetch = window.fetch;
    window.fetch = (path, options) => { fetched.push(path); return fetch(path, options); };
    const reply = await window.palvexInvoke("list_members", { session_token: TOKEN, search: "", filter: "" });
    window.fetch = fetch;
    return JSON.stringify({ members: reply.data.length, fetched: fetched.length });
  )JS";
  ordered_json beyond = parsed(own->run_in_page(calls));
  EXPECT_EQ(beyond["members"], 1500);
  EXPECT_EQ(beyond["fetched"], 0);

  EXPECT_EQ(fetch_in(own, "palvex://localhost" + path)["status"], 200);
  ordered_json again = parsed(own->run_in_page(calls));
  EXPECT_EQ(again["members"], 1500);
  EXPECT_EQ(again["fetched"], 1);
}

// A fetch of a reply that sends no Origin header is answered to its view;
// what keeps a frame of another origin from asking so is that no such frame
// ever holds a document inside the desk's page.
TEST_F(ReplyHandoverTest, NoFrameOfAnotherOriginLoadsInTheDeskPage) {
  const ReplyHandover handover;
  testing::WebViewHarness* own = open(&handover);
  install_navigation_policy(own->view(), kPageOrigin, nullptr);
  ordered_json out = parsed(own->run_in_page(R"JS(
    const seen = {};
    for (const src of ["palvex://localhost.invalid/", "https://127.0.0.1:9/", "http://127.0.0.1:9/"]) {
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.appendChild(frame);
      await new Promise((done) => setTimeout(done, 800));
      try {
        seen[src] = frame.contentWindow ? frame.contentWindow.location.href : "no document";
      } catch (e) {
        seen[src] = "another origin";
      }
    }
    return JSON.stringify(seen);
  )JS"));
  for (const auto& [src, seen] : out.items()) EXPECT_NE(seen, "another origin") << src;
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace palvex::platform
