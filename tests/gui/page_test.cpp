// The page scheme and the navigation policy in a real web view: what the
// embedded files are served as, the policy on index.html, and that the
// window stays on its own page.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/app_context.h"
#include "platform/bridge.h"
#include "platform/navigation.h"
#include "platform/page_scheme.h"
#include "web_view_harness.h"

namespace palvex::platform {
namespace {

// The policy the page must carry, written out as the desk's own text.
std::string expected_index_policy() {
  // The policy allows an inline script by the base64 of the SHA-256 of its exact text, so the
  // digest is taken over the very bytes the bridge injects; one changed character in them gives
  // another hash and another policy.
  std::string script = bridge_page_script();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // GLib allocates this string and the caller owns it; it is copied into the policy before g_free
  // releases it.
  gchar* hash = g_base64_encode(digest, sizeof digest);
  std::string policy =
      "default-src 'self'; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost; "
      "script-src 'self' 'sha256-" +
      std::string(hash) + "'";
  g_free(hash);
  return policy;
}

// Packs the text in a single deflate call, which works only because the output buffer is sized for
// the worst case beforehand. A window size of 15 plus 16 makes zlib write a gzip header and
// trailer in place of its own.
std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the shorter zlib wrapper, so the extra 64 bytes leave room for the
  // longer gzip one, even around an empty text.
  std::string out(compressBound(text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer is cut to the bytes really written; otherwise zero bytes would trail the gzip
  // stream and count towards the stored size.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The link ids are what the navigation test clicks. The probe is a file of its own because the
// policy's script-src has no 'unsafe-inline' and would refuse it as inline text. It is loaded in
// the head without async or defer, so its listener is in place before a test adds further
// elements.
const std::string kIndex =
    "<!doctype html><html><head><title>probe</title><script src=\"/probe.js\"></script></head>"
    "<body><a id=\"https-link\" href=\"https://example.invalid/help\">help</a>"
    "<a id=\"file-link\" href=\"file:///etc/hostname\">file</a>"
    "<a id=\"http-link\" href=\"http://127.0.0.1:9/\">plain</a>"
    "<a id=\"own-link\" href=\"/second.html\">own</a></body></html>";
// Collects the page's policy violations for the test to read.
const std::string kProbe =
    "window.violations = [];"
    "document.addEventListener('securitypolicyviolation', (e) => "
    "window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }));";
// The 2000 spaces shrink to almost nothing when packed, so the 2037 characters of the plain text
// (26 + 2000 + 11) cannot be mistaken for the stored length if the body were served still
// compressed.
const std::string kScript = "export const answer = 42;\n" + std::string(2000, ' ') + "// padding\n";
const std::string kStyle = "body { color: #1e4636; }\n";
const std::string kSecond = "<!doctype html><title>second</title>";
// Not a usable font, just a signature and filler, 64 bytes in all; the test reads only the content
// type it is served with.
const std::string kFont = std::string("wOF2") + std::string(60, '\x01');
// Globals of one source file are initialized from top to bottom, so this has to stay below
// kScript; above it, it would read a string not yet constructed.
const std::string kScriptGz = gzip(kScript);

// Each entry gives the path, the stored bytes and their size, whether they are gzip, and the size
// once inflated. For plain entries both sizes are the same; only the script is stored packed, so
// it alone exercises inflating.
std::vector<UiAsset> test_assets() {
  // Takes the string by reference on purpose: the pointer must lead into the global, which lives
  // as long as the program, and not into a copy that dies when the lambda returns.
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  return {
      {"/index.html", bytes(kIndex), kIndex.size(), false, kIndex.size()},
      {"/probe.js", bytes(kProbe), kProbe.size(), false, kProbe.size()},
      {"/assets/index-abc.js", bytes(kScriptGz), kScriptGz.size(), true, kScript.size()},
      {"/assets/index-abc.css", bytes(kStyle), kStyle.size(), false, kStyle.size()},
      {"/fonts/manrope.woff2", bytes(kFont), kFont.size(), false, kFont.size()},
      {"/second.html", bytes(kSecond), kSecond.size(), false, kSecond.size()},
  };
}

class PageTest : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so no test touches the toolkit
  // without a display.
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // A view on a context of its own, serving `assets` (null: the embedded
  // page) under the policy of the desk, with the navigation policy on.
  void open(const std::vector<UiAsset>* assets) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    PageServer server;
    server.index_policy = served_page_policy(app_context().content_security_policy);
    server.assets = assets;
    server.routes.push_back({"/member-photo/", [](const PageRequest& request) {
                               return PageReply{200, "image/png", "photo of " + std::string(request.path.substr(14)), {}};
                             }});
    register_page_scheme(context, std::move(server));
    harness_ = std::make_unique<testing::WebViewHarness>(context);
    g_object_unref(context);
    install_navigation_policy(harness_->view(), kPageOrigin, [this](const std::string& url) { opened_.push_back(url); });
  }

  // WebKit returns null while nothing has been loaded; that becomes an empty string, so
  // comparisons need no null check.
  std::string uri() const {
    const char* uri = webkit_web_view_get_uri(harness_->view());
    return uri ? uri : "";
  }

  std::unique_ptr<testing::WebViewHarness> harness_;
  std::vector<std::string> opened_;
};

// The expected text is spelled out in this file and only the script hash is computed, so a change
// to the desk's policy fails here until it is made in both places. "/" and "/index.html" must
// carry the same header.
TEST_F(PageTest, TheEmbeddedIndexCarriesTheDeskPolicyByteForByte) {
  open(nullptr);
  ASSERT_TRUE(harness_->load_uri("palvex://localhost/index.html"));
  const std::string text = harness_->run_in_page(R"JS(
    if (document.title !== "Palvex System") return JSON.stringify({ title: document.title, at: location.href });
    const index = await fetch("/index.html");
    const root = await fetch("/");
    return JSON.stringify({
      status: index.status,
      type: index.headers.get("content-type"),
      policy: index.headers.get("content-security-policy"),
      rootPolicy: root.headers.get("content-security-policy"),
    });
  )JS");
  auto out = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text;
  EXPECT_EQ(out["status"], 200);
  EXPECT_EQ(out["type"], "text/html; charset=utf-8");
  EXPECT_EQ(out["policy"], expected_index_policy());
  EXPECT_EQ(out["rootPolicy"], expected_index_policy());
}

// The page resolves "/index.html/../nothing" to "/nothing" before it asks, so that case checks
// that a path with dot segments ends at an unknown file and not at the index.
TEST_F(PageTest, FilesAreServedInflatedWithTheTypeOfTheirExtensionAndUnknownPathsAreNotFound) {
  const std::vector<UiAsset> assets = test_assets();
  open(&assets);
  ASSERT_TRUE(harness_->load_uri("palvex://localhost/index.html"));
  const std::string text = harness_->run_in_page(R"JS(
    const out = {};
    for (const path of ["/assets/index-abc.js", "/assets/index-abc.css", "/fonts/manrope.woff2", "/second.html",
                        "/assets/missing.js", "/index.html/../nothing", "/member-photo/7"]) {
      const r = await fetch(path);
      const body = await r.text();
      out[path] = { status: r.status, type: r.headers.get("content-type"), length: body.length,
                    policy: r.headers.get("content-security-policy"), start: body.slice(0, 24) };
    }
    return JSON.stringify(out);
  )JS");
  auto out = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text;
  auto& js = out["/assets/index-abc.js"];
  EXPECT_EQ(js["status"], 200);
  EXPECT_EQ(js["type"], "text/javascript; charset=utf-8");
  // The page counts characters and size() counts bytes; the two agree because the script is plain
  // ASCII.
  EXPECT_EQ(js["length"], kScript.size());
  EXPECT_EQ(js["start"], kScript.substr(0, 24));
  // The policy header belongs to the index reply; other files go out without it, even another HTML
  // page such as /second.html.
  EXPECT_TRUE(js["policy"].is_null());
  EXPECT_EQ(out["/assets/index-abc.css"]["type"], "text/css; charset=utf-8");
  EXPECT_EQ(out["/fonts/manrope.woff2"]["type"], "font/woff2");
  EXPECT_EQ(out["/second.html"]["type"], "text/html; charset=utf-8");
  EXPECT_TRUE(out["/second.html"]["policy"].is_null());
  EXPECT_EQ(out["/assets/missing.js"]["status"], 404);
  EXPECT_EQ(out["/index.html/../nothing"]["status"], 404);
  EXPECT_EQ(out["/member-photo/7"]["status"], 200);
  EXPECT_EQ(out["/member-photo/7"]["type"], "image/png");
  EXPECT_EQ(out["/member-photo/7"]["start"], "photo of 7");
}

// The foreign script and the remote photo both point at a local port where no server is expected,
// so neither needs a network. What differs is the policy: script-src names no outside host, while
// img-src admits data: and https:.
TEST_F(PageTest, ThePolicyRefusesAForeignScriptAndAllowsPhotosFromTheWeb) {
  const std::vector<UiAsset> assets = test_assets();
  open(&assets);
  ASSERT_TRUE(harness_->load_uri("palvex://localhost/index.html"));
  const std::string text = harness_->run_in_page(R"JS(
    const settle = (el) => new Promise((resolve) => {
      el.onload = () => resolve("loaded");
      el.onerror = () => resolve("refused");
      setTimeout(() => resolve("pending"), 5000);
    });
    const foreign = document.createElement("script");
    foreign.src = "http://127.0.0.1:9/foreign.js";
    const foreignResult = settle(foreign);
    document.head.appendChild(foreign);
    const own = document.createElement("script");
    own.src = "/assets/index-abc.js";
    const ownResult = settle(own);
    document.head.appendChild(own);
    const photo = document.createElement("img");
    photo.src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    const remotePhoto = document.createElement("img");
    remotePhoto.src = "https://127.0.0.1:9/photo.jpg";
    document.body.append(photo, remotePhoto);
    const results = { foreign: await foreignResult, own: await ownResult };
    await new Promise((r) => setTimeout(r, 200));
    results.violations = window.violations;
    return JSON.stringify(results);
  )JS");
  auto out = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text;
  EXPECT_EQ(out["foreign"], "refused");
  EXPECT_EQ(out["own"], "loaded");
  // A script's error event also fires when a connection fails, so "refused" alone would not prove
  // the policy acted; the recorded violation does. Exactly one also shows that neither photo, nor
  // the page's own script, was blocked.
  ASSERT_EQ(out["violations"].size(), 1u) << text;
  // CSP level 3 names the element form of the directive.
  EXPECT_EQ(out["violations"][0]["directive"].get<std::string>().rfind("script-src", 0), 0u) << text;
  EXPECT_EQ(out["violations"][0]["blocked"], "http://127.0.0.1:9/foreign.js");
}

TEST(NavigationVerdictTest, OnlyTheOwnOriginLoadsAndOnlyAClickedHttpsLinkLeaves) {
  struct Case {
    const char* uri;
    bool gesture;
    NavigationVerdict verdict;
  } cases[] = {
      {"palvex://localhost/index.html", false, NavigationVerdict::Allow},
      {"palvex://localhost/", false, NavigationVerdict::Allow},
      {"palvex://localhost", false, NavigationVerdict::Allow},
      {"palvex://localhost/#/members", false, NavigationVerdict::Allow},
      {"about:blank", false, NavigationVerdict::Allow},
      {"palvex://localhost.example/", true, NavigationVerdict::Refuse},
      {"palvex://localhost:8080/", true, NavigationVerdict::Refuse},
      {"palvex://other/", true, NavigationVerdict::Refuse},
      {"https://example.com/help", true, NavigationVerdict::OpenOutside},
      {"https://example.com/help", false, NavigationVerdict::Refuse},
      {"https://", true, NavigationVerdict::Refuse},
      {"http://example.com/", true, NavigationVerdict::Refuse},
      {"file:///etc/passwd", true, NavigationVerdict::Refuse},
      {"javascript:alert(1)", true, NavigationVerdict::Refuse},
      {"data:text/html,hi", true, NavigationVerdict::Refuse},
      {"mailto:desk@example.com", true, NavigationVerdict::Refuse},
      {"", true, NavigationVerdict::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, kPageOrigin, c.gesture), c.verdict) << c.uri << " gesture " << c.gesture;
  }
  // The origin is a parameter, scheme and port included: a plain http address loads without a
  // gesture when it is the page's own origin, though http is refused above.
  EXPECT_EQ(judge_navigation("http://localhost:1420/src/main.tsx", "http://localhost:1420", false),
            NavigationVerdict::Allow);
}

TEST_F(PageTest, TheWindowStaysOnItsPageAndHandsHttpsLinksToTheBrowser) {
  const std::vector<UiAsset> assets = test_assets();
  open(&assets);
  ASSERT_TRUE(harness_->load_uri("palvex://localhost/index.html"));
  // A script sending the window elsewhere, and links of other schemes.
  harness_->run_in_page(R"JS(
    location.href = "http://127.0.0.1:9/elsewhere";
    return "sent";
  )JS");
  // A refused navigation leaves no event to wait for, so the loop is run for a while and the
  // address is then expected to be unchanged.
  testing::spin_for(300);
  EXPECT_EQ(uri(), "palvex://localhost/index.html");
  for (const char* id : {"file-link", "http-link"}) {
    harness_->run_in_page(std::string("document.getElementById('") + id + "').click(); return 'clicked';");
    testing::spin_for(300);
    EXPECT_EQ(uri(), "palvex://localhost/index.html") << id;
  }
  // Checked before the https link is clicked, so the single entry found later can only come from
  // that link.
  EXPECT_TRUE(opened_.empty());
  // window.open of the own page opens no second window.
  harness_->run_in_page("window.open('/second.html'); return 'opened';");
  testing::spin_for(300);
  EXPECT_EQ(uri(), "palvex://localhost/index.html");

  harness_->run_in_page("document.getElementById('https-link').click(); return 'clicked';");
  testing::spin_for(300);
  EXPECT_EQ(uri(), "palvex://localhost/index.html");
  // An assertion that ends the test, because the next line reads the first element and the list
  // may be empty.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], "https://example.invalid/help");

  // The own origin still navigates.
  harness_->run_in_page("document.getElementById('own-link').click(); return 'clicked';");
  // A navigation that succeeds can be seen, so this polls and stops as soon as the address
  // changes, up to 300 rounds; if it never does, the check below fails with the address it stayed
  // on.
  for (int i = 0; i < 300 && uri() != "palvex://localhost/second.html"; ++i) testing::spin_for(100);
  EXPECT_EQ(uri(), "palvex://localhost/second.html");
}

}  // namespace
}  // namespace palvex::platform
