// The command bridge in a real web view under a display: a page calls
// commands through window.palvexInvoke and gets the envelope or the
// bridge's rejection.
#include "platform/bridge.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fakes/command_desk.h"
#include "platform/save_dialog.h"
#include "support/test_support.h"
#include "web_view_harness.h"

namespace palvex::platform {
namespace {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    // The toolkit records saved files among the recent ones; keep that out
    // of the real home (read once per process, before the toolkit starts).
    static testing::TempDir user_data;
    ::setenv("XDG_DATA_HOME", user_data.path().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    desk_.add_user("palvex", "first-password", "active", true);
    harness_ = std::make_unique<testing::WebViewHarness>();
    view_ = harness_->view();
    // Every reply stays a script string here, large ones included: the
    // fetched path has tests of its own (reply_handover_test).
    install_command_bridge(view_, {desk_.state(), {}, {}, native_save_dialog()}, kPageOrigin,
                           ReplyHandover{std::numeric_limits<size_t>::max()});
    ASSERT_TRUE(harness_->load_html("<!doctype html><title>bridge</title><p>desk</p>", "palvex://localhost/"));
  }
  void TearDown() override { harness_.reset(); }

  std::string run_in_page(const std::string& body) { return harness_->run_in_page(body); }

  fakes::CommandDesk desk_;
  std::unique_ptr<testing::WebViewHarness> harness_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(BridgeTest, LoginAnswersTheEnvelopeAndMalformedCallsAreRejected) {
  const std::string text = run_in_page(R"JS(
    const out = {};
    const reply = await window.palvexInvoke("login", { username: " PALVEX ", password: "first-password" });
    out.keys = Object.keys(reply);
    out.ok = reply.ok;
    out.sessionKeys = Object.keys(reply.data);
    out.username = reply.data.username;
    const wrong = await window.palvexInvoke("login", { username: "palvex", password: "nope" });
    out.wrong = wrong;
    async function rejection(name, args) {
      try { await window.palvexInvoke(name, args); return "resolved"; } catch (e) { return e; }
    }
    out.missing = await rejection("logout", {});
    out.nullToken = await rejection("logout", { session_token: null });
    out.raw = await rejection("login", new Uint8Array([1, 2, 3]));
    out.unknown = await rejection("LOGIN", { username: "palvex", password: "first-password" });
    // Two calls issued together are answered in the order they were sent.
    const order = [];
    await Promise.all([
      window.palvexInvoke("login", { username: "palvex", password: "first-password" }).then(() => order.push(1)),
      window.palvexInvoke("current_session", { session_token: "" }).then(() => order.push(2)),
    ]);
    out.order = order;
    return JSON.stringify(out);
  )JS");
  auto out = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text;
  EXPECT_EQ(out["keys"], nlohmann::json::parse(R"(["ok","data","message","detail"])"));
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["sessionKeys"], nlohmann::json::parse(R"(["token","user_id","username","role","must_change_password"])"));
  EXPECT_EQ(out["username"], "palvex");
  EXPECT_EQ(out["wrong"].dump(),
            R"({"data":null,"detail":null,"message":"The username or password is incorrect.","ok":false})");
  EXPECT_EQ(out["missing"],
            "invalid args `session_token` for command `logout`: command logout missing required key session_token");
  EXPECT_EQ(out["nullToken"], "invalid args `session_token` for command `logout`: invalid type: null, expected a string");
  EXPECT_EQ(out["raw"],
            "invalid args `username` for command `login`: expected a JSON object of arguments, found raw bytes");
  EXPECT_EQ(out["unknown"], "command LOGIN not found");
  EXPECT_EQ(out["order"], nlohmann::json::parse("[1,2]"));
}

TEST_F(BridgeTest, TheWindowThreadKeepsRunningWhileABodyWaits) {
  // Another holder keeps the database locked, so the sign-in body waits.
  // Only a window thread that keeps running its loop meanwhile can see the
  // page's "sent" mark and release the holder; a body on the window's thread
  // would block that loop until the holder gives up on its own.
  struct Hold {
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
  } hold;
  std::thread holder([&] {
    auto conn = desk_.state()->db_conn.lock();
    std::unique_lock<std::mutex> lock(hold.mutex);
    hold.wake.wait_for(lock, std::chrono::seconds(30), [&] { return hold.release; });
  });
  struct Watch {
    WebKitWebView* view;
    Hold* hold;
    int ticks_after_sent = 0;
    bool released_by_loop = false;
  } watch{view_, &hold};
  guint timer = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        const char* title = webkit_web_view_get_title(watch->view);
        if (title && std::string(title) == "sent" && ++watch->ticks_after_sent == 5) {
          std::lock_guard<std::mutex> lock(watch->hold->mutex);
          watch->hold->release = true;
          watch->released_by_loop = true;
          watch->hold->wake.notify_all();
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  const std::string text = run_in_page(R"JS(
    const reply = window.palvexInvoke("login", { username: "palvex", password: "first-password" });
    document.title = "sent";
    return JSON.stringify({ ok: (await reply).ok });
  )JS");
  g_source_remove(timer);
  holder.join();
  EXPECT_EQ(text, R"({"ok":true})");
  EXPECT_TRUE(watch.released_by_loop);
}

TEST_F(BridgeTest, RepliesAfterALongQuietSpellReachThePage) {
  // WebKit lets its script context in this process go after some quiet
  // seconds and makes a new one when next needed. Here two large replies
  // wait behind a holder of the database while the page stays quiet, the
  // second call sent after the first one's context has gone idle; both
  // arrive long after their calls, then prompt calls follow. The rounds
  // repeat so replies keep meeting contexts made anew.
  desk_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO members (palvex_user_id, name, account_status, access_allowed, deleted, created_at, updated_at) "
      "SELECT i, 'Member ' || i || ' ' || hex(randomblob(200)), 'active', 1, 0, 'now', 'now' FROM n");
  desk_.add_user("owner", "owner-password", "active", false);
  const std::string token = desk_.sign_in("owner", "owner-password");
  ASSERT_FALSE(token.empty());
  for (int round = 0; round < 3; ++round) {
    std::promise<void> held;
    std::thread holder([&] {
      auto conn = desk_.state()->db_conn.lock();
      held.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(26));
    });
    held.get_future().wait();
    const std::string text = run_in_page(R"JS(
      const token = ")JS" + token + R"JS(";
      const list = () => window.palvexInvoke("list_members", { session_token: token, search: "", filter: "" });
      const first = list();
      await new Promise((r) => setTimeout(r, 13000));
      const second = list();
      const replies = await Promise.all([first, second]);
      // Prompt calls after the late replies.
      const counts = replies.map((r) => r.data.length);
      for (let i = 0; i < 4; ++i) counts.push((await list()).data.length);
      return JSON.stringify({ counts });
    )JS");
    holder.join();
    EXPECT_EQ(text, R"({"counts":[20000,20000,20000,20000,20000,20000]})") << "round " << round;
  }
}

TEST_F(BridgeTest, APageOfAnotherOriginGetsNoAnswer) {
  // The same view showing a document of another origin: the script may be
  // there, but no call is answered.
  for (const char* base : {"http://127.0.0.1:9/", "https://example.invalid/", "palvex://localhost.invalid/"}) {
    ASSERT_TRUE(harness_->load_html("<!doctype html><title>foreign</title>", base));
    const std::string text = run_in_page(R"JS(
      if (typeof window.palvexInvoke !== "function") return JSON.stringify({ bridge: "none" });
      try {
        await window.palvexInvoke("login", { username: "palvex", password: "first-password" });
        return JSON.stringify({ bridge: "answered" });
      } catch (e) {
        return JSON.stringify({ bridge: String(e) });
      }
    )JS");
    auto out = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(out.is_object()) << text;
    EXPECT_NE(out["bridge"], "answered") << base;
    if (out["bridge"] != "none") EXPECT_EQ(out["bridge"], kForeignPageRejection) << base;
  }
  // Back on its own page the bridge answers again.
  ASSERT_TRUE(harness_->load_html("<!doctype html><title>own</title>", "palvex://localhost/"));
  EXPECT_EQ(run_in_page(R"JS(
    const r = await window.palvexInvoke("login", { username: "palvex", password: "first-password" });
    return JSON.stringify({ ok: r.ok });
  )JS"), R"({"ok":true})");
}

// The real save dialog: the page asks for a CSV export, a user types a
// name without extension and presses Enter, and the file lands in the
// dialog's folder with the extension added.
TEST_F(BridgeTest, SaveCsvWritesWhereTheRealDialogSaid) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  testing::TempDir folder;
  const std::filesystem::path previous = std::filesystem::current_path();
  // The dialog opens in its default folder, which is the working folder.
  std::filesystem::current_path(folder.path());
  std::thread user([] {
    std::system(
        "id=$(timeout 60 xdotool search --sync --onlyvisible --name '^Export CSV$' | head -n 1) && "
        "xdotool windowfocus --sync \"$id\" && sleep 0.5 && xdotool key --clearmodifiers ctrl+a && "
        "xdotool type --delay 20 chosen-report && xdotool key Return");
  });
  const std::string text = run_in_page(R"JS(
    const reply = await window.palvexInvoke("save_csv_file",
        { suggested_name: "visits:march", contents: "name,visits\r\nAda,3\r\n" });
    return JSON.stringify(reply);
  )JS");
  user.join();
  std::filesystem::current_path(previous);
  const std::filesystem::path expected = folder.path() / "chosen-report.csv";
  EXPECT_EQ(text, R"({"ok":true,"data":{"saved":true,"path":)" + nlohmann::json(expected.string()).dump() +
                      R"(},"message":null,"detail":null})");
  std::ifstream in(expected, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "name,visits\r\nAda,3\r\n");
}

}  // namespace
}  // namespace palvex::platform
