// The photo cache: the guarded download (size cap, type, redirects,
// schemes), the stored form, and when a copy counts as current.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "fakes/fake_member_service.h"
#include "members/desk_fixture.h"
#include "sync/image_fetch.h"
#include "sync/profile_images.h"
#include "util/base64.h"

namespace palvex::sync {
namespace {

using testing::MemberServiceReply;

// Adds a scripted image host to the desk fixture. Member rows are inserted with plain SQL, so a
// test can combine any URL with any cached text, including pairs that upsert_member would clear.
class ProfileImages : public testing::DeskFixture {
 protected:
  // An empty optional is stored as NULL, for a member without a URL or without a copy.
  void add_member_with_photo(int64_t id, const std::optional<std::string>& url,
                             const std::optional<std::string>& cached = std::nullopt) {
    auto conn = state->db_conn.lock();
    ASSERT_TRUE(conn->execute("INSERT INTO members(palvex_user_id, name, profile_image, profile_image_cached, "
                              "created_at, updated_at) VALUES (?1, 'M', ?2, ?3, 'now', 'now')",
                              id, url, cached)
                    .ok());
  }
  // Returns nullopt when the column is NULL, and also when the row or the query is missing.
  std::optional<std::string> cached(int64_t id) {
    auto conn = state->db_conn.lock();
    auto stmt = conn->prepare("SELECT profile_image_cached FROM members WHERE palvex_user_id = ?1");
    if (!stmt.ok() || !stmt->bind_all(id).ok()) return std::nullopt;
    auto has_row = stmt->step();
    if (!has_row.ok() || !*has_row) return std::nullopt;
    return stmt->column_optional_text(0);
  }
  testing::FakeMemberService host;
};

TEST_F(ProfileImages, TheDownloadIsCappedTypedAndNeverRedirected) {
  struct Case {
    const char* name;
    MemberServiceReply reply;
    bool cached;
  };
  // The size limit is inclusive: a body of exactly kMaxProfileImageBytes is kept, one byte more is
  // refused, and so is an empty one. The type must be present and is compared without regard to
  // case. moved.jpg points at an image that would itself be accepted, so nothing but refusing the
  // redirect can leave it uncached.
  const Case cases[] = {
      {"empty.jpg", MemberServiceReply::image(0), false},
      {"at_cap.jpg", MemberServiceReply::image(kMaxProfileImageBytes), true},
      {"over_cap.jpg", MemberServiceReply::image(kMaxProfileImageBytes + 1), false},
      {"far_over_cap.jpg", MemberServiceReply::image(40 * kMaxProfileImageBytes), false},
      {"page.jpg", MemberServiceReply::image(100, "text/html"), false},
      {"no_type.jpg", MemberServiceReply::image(100, ""), false},
      {"upper_type.jpg", MemberServiceReply::image(100, "IMAGE/JPEG"), true},
      {"moved.jpg", MemberServiceReply::redirect(host.image_url("at_cap.jpg")), false},
      {"missing.jpg", MemberServiceReply::server_error(std::nullopt), false},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    host.script_image(cases[i].name, cases[i].reply);
    add_member_with_photo(static_cast<int64_t>(i + 1), host.image_url(cases[i].name));
    ids.push_back(static_cast<int64_t>(i + 1));
  }
  // One call handles all nine members, so a refused image must not stop the ones after it:
  // upper_type.jpg comes after several refusals and still has to be stored.
  cache_profile_images(state, ids);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto stored = cached(static_cast<int64_t>(i + 1));
    EXPECT_EQ(stored.has_value(), cases[i].cached) << cases[i].name;
    if (stored && cases[i].cached) {
      EXPECT_EQ(*stored, cached_profile_image_text(host.image_url(cases[i].name), cases[i].reply.body)) << cases[i].name;
    }
  }
  // The redirect was not followed.
  size_t at_cap_fetches = 0;
  // Each comparison adds 0 or 1. at_cap.jpg is requested once for its own member; following the
  // redirect would make it two.
  for (const auto& request : host.requests()) at_cap_fetches += request.path == "images/at_cap.jpg";
  EXPECT_EQ(at_cap_fetches, 1u);
}

// A body is an image by its Content-Type or by its bytes; one known by its
// bytes is stored with the type they show, whatever the header and the URL
// say; one neither by header nor by bytes is refused.
TEST_F(ProfileImages, ABodyIsAnImageByItsHeaderOrByItsBytes) {
  using namespace std::string_literals;
  const std::string jpeg10 = "\xFF\xD8\xFF\xE0\x00\x10JFIF"s;  // the 10-byte photo
  const std::string png = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s;
  const std::string webp = "RIFF\x24\x00\x00\x00WEBPVP8 "s;
  const std::string html = "<html><script>alert(1)</script></html>";
  struct Case {
    const char* name;  // also the photo's file name, whose extension the URL rule reads
    std::string content_type;
    std::string body;
    std::optional<std::string> stored_type;  // none: refused
  };
  const Case cases[] = {
      {"octet_jpeg.png", "application/octet-stream", jpeg10, "image/jpeg"},
      {"octet_png", "application/octet-stream", png, "image/png"},
      {"octet_gif87.jpg", "application/octet-stream", "GIF87a\x01\x00\x01\x00"s, "image/gif"},
      {"octet_gif89", "application/octet-stream", "GIF89a\x01\x00\x01\x00"s, "image/gif"},
      {"octet_webp", "application/octet-stream", webp, "image/webp"},
      {"no_type_jpeg", "", jpeg10, "image/jpeg"},
      {"html_type_png_bytes", "text/html", png, "image/png"},
      {"png_type_jpeg_bytes.png", "image/png", jpeg10, "image/jpeg"},
      // Bytes of no known signature keep today's rule: the header decides,
      // the URL gives the type.
      {"png_type_other_bytes.png", "image/png", "BM\x1E\x00\x00\x00"s, "image/png"},
      {"avif_type_other_bytes", "image/avif", "\x00\x00\x00\x1C" "ftypavif"s, "image/jpeg"},
      // Neither by header nor by bytes.
      {"octet_html", "application/octet-stream", html, std::nullopt},
      {"html_html.jpg", "text/html", html, std::nullopt},
      {"octet_riff_wave", "application/octet-stream", "RIFF\x24\x00\x00\x00WAVEfmt "s, std::nullopt},
      {"octet_short_jpeg", "application/octet-stream", "\xFF\xD8"s, std::nullopt},
      {"octet_short_webp", "application/octet-stream", "RIFF\x24\x00\x00\x00WEB"s, std::nullopt},
      {"octet_gif_other_version", "application/octet-stream", "GIF88a\x01\x00"s, std::nullopt},
      {"octet_png_damaged", "application/octet-stream", "\x89PNG\r\n\x1A\x0A"s.substr(0, 7) + "x", std::nullopt},
      {"octet_text", "text/plain", "just text", std::nullopt},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemberServiceReply reply;
    reply.content_type = cases[i].content_type;
    reply.body = cases[i].body;
    host.script_image(cases[i].name, reply);
    add_member_with_photo(static_cast<int64_t>(i + 1), host.image_url(cases[i].name));
    ids.push_back(static_cast<int64_t>(i + 1));
  }
  // One call looks at 20 ids at most.
  ASSERT_LE(ids.size(), kProfileImagesPerCall);
  cache_profile_images(state, ids);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto stored = cached(static_cast<int64_t>(i + 1));
    if (!c.stored_type) {
      EXPECT_EQ(stored, std::nullopt) << c.name;
      continue;
    }
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    EXPECT_EQ(stored, "data:" + *c.stored_type + ";base64," + util::base64_encode(bytes) + "|src:" +
                          host.image_url(c.name))
        << c.name;
  }
}

TEST_F(ProfileImages, OnlyWebAddressesAreFetched) {
  add_member_with_photo(1, "ftp://127.0.0.1/a.jpg");
  add_member_with_photo(2, "HTTP://127.0.0.1/a.jpg");
  add_member_with_photo(3, "file:///etc/passwd");
  add_member_with_photo(4, std::nullopt);
  // Member 4 has no URL and id 99 has no row; both must be passed over without disturbing the
  // call.
  cache_profile_images(state, {1, 2, 3, 4, 99});
  EXPECT_EQ(host.request_count(), 0u);
  // Calls the download function directly, so the scheme rule is shown to hold there too and does
  // not depend on the caching code in front of it.
  EXPECT_FALSE(fetch_image("file:///etc/hostname", std::chrono::seconds(1), 100).ok());
}

TEST_F(ProfileImages, ACopyIsCurrentOnlyForExactlyItsUrl) {
  // The two images differ in size, so the stored text shows which one was fetched.
  host.script_image("a.jpg", MemberServiceReply::image(10));
  host.script_image("a.jpg?v=2", MemberServiceReply::image(20));
  const std::string url = host.image_url("a.jpg");
  // Cached from this URL: no request.
  add_member_with_photo(1, url, cached_profile_image_text(url, "old"));
  // Cached from a longer URL that contains this one: not current.
  add_member_with_photo(2, url, cached_profile_image_text(url + "?v=2", "old"));
  cache_profile_images(state, {1, 2});
  ASSERT_EQ(host.request_count(), 1u);
  // The bytes "old" are still there, so the single request counted above was for member 2.
  EXPECT_EQ(cached(1), cached_profile_image_text(url, "old"));
  EXPECT_EQ(cached(2), cached_profile_image_text(url, MemberServiceReply::image(10).body));
}

TEST_F(ProfileImages, ARemovedOrReplacedPhotoIsNotKept) {
  host.script_image("gone.jpg", MemberServiceReply::server_error(std::nullopt));
  const std::string old_copy = cached_profile_image_text("https://old.test/a.jpg", "old");
  add_member_with_photo(1, std::nullopt, old_copy);                   // the service removed the URL
  // The old picture belongs to another URL, so it is dropped even though nothing can replace it;
  // showing no photo is preferred to showing an outdated one.
  add_member_with_photo(2, host.image_url("gone.jpg"), old_copy);     // a new URL that cannot be fetched
  add_member_with_photo(3, "not a url", old_copy);
  cache_profile_images(state, {1, 2, 3});
  EXPECT_EQ(cached(1), std::nullopt);
  EXPECT_EQ(cached(2), std::nullopt);
  EXPECT_EQ(cached(3), std::nullopt);
}

TEST_F(ProfileImages, OnlyTheFirstTwentyIdsAreLookedAt) {
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 25; ++id) {
    std::string name = std::to_string(id) + ".jpg";
    host.script_image(name, MemberServiceReply::image(16));
    add_member_with_photo(id, host.image_url(name));
    ids.push_back(id);
  }
  cache_profile_images(state, ids);
  // Of the 25 ids, the first 20 are fetched and the rest are left for another call, which bounds
  // the work of one call. Members 20 and 21 lie on either side of that limit.
  EXPECT_EQ(host.request_count(), kProfileImagesPerCall);
  EXPECT_TRUE(cached(20).has_value());
  EXPECT_FALSE(cached(21).has_value());
}

TEST_F(ProfileImages, AHangingHostCostsOnlyTheTimeOut) {
  host.script_image("slow.jpg", MemberServiceReply::hang());
  add_member_with_photo(1, host.image_url("slow.jpg"));
  // The time-out is cut to 300 milliseconds to keep the test short.
  cache_profile_images(state, {1}, ProfileImageOptions{std::chrono::milliseconds(300)});
  // Released only after the call has returned, so it was the time-out, not an answer from the
  // host, that ended the wait.
  host.release_hangs();
  EXPECT_EQ(cached(1), std::nullopt);
}

TEST(ProfileImageText, MimeTypeComesFromTheLowerCasedUrl) {
  EXPECT_EQ(profile_image_mime_type("https://x.test/Photo.PNG?size=2"), "image/png");
  EXPECT_EQ(profile_image_mime_type("https://x.test/a.WebP"), "image/webp");
  EXPECT_EQ(profile_image_mime_type("https://x.test/photo"), "image/jpeg");
  // The type is looked for in the whole URL, not just at its end: ".png" in the host name wins
  // over the final ".webp". A URL with no known type falls back to JPEG, as in the line before.
  EXPECT_EQ(profile_image_mime_type("https://x.png.test/a.webp"), "image/png");
}

TEST(ProfileImageText, StoredFormCarriesDataAndSource) {
  // The escape ends at P, which is not a hex digit, so the image is the four bytes 89 50 4E 47.
  // The first three encode as iVBO and the last as Rw==.
  std::string text = cached_profile_image_text("https://x.test/a.png", "\x89PNG");
  EXPECT_EQ(text, "data:image/png;base64,iVBORw==|src:https://x.test/a.png");
  EXPECT_EQ(cached_profile_image_source(text), "https://x.test/a.png");
  // Text without a "|src:" part yields an empty source, not an error.
  EXPECT_EQ(cached_profile_image_source("data:image/png;base64,AA=="), "");
}

}  // namespace
}  // namespace palvex::sync
