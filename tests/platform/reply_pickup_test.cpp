#include "platform/reply_pickup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace palvex::platform {
namespace {

// Ids are distinct random UUIDs; each text is given once and then is gone.
TEST(ReplyPickup, GivesEachTextOnceUnderItsOwnId) {
  ReplyPickup pickup(1024);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> id = pickup.put(std::string(10, 'a'));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 50u);
  const std::string first = *ids.begin();
  EXPECT_EQ(pickup.take(first), std::string(10, 'a'));
  EXPECT_FALSE(pickup.take(first));
  EXPECT_FALSE(pickup.take(""));
  EXPECT_FALSE(pickup.take(first.substr(0, 35)));
}

// Replies nobody fetches cannot pile up past the total; a refused text is
// left to its caller, and taking or dropping a reply makes room again.
TEST(ReplyPickup, KeepsNoMoreThanItsTotal) {
  ReplyPickup pickup(100);
  Result<std::string> sixty = pickup.put(std::string(60, 'a'));
  ASSERT_TRUE(sixty.ok());
  Result<std::string> forty = pickup.put(std::string(40, 'b'));
  ASSERT_TRUE(forty.ok());

  std::string one_more(1, 'c');
  EXPECT_FALSE(pickup.put(std::move(one_more)).ok());
  EXPECT_EQ(one_more, "c");
  std::string too_large(101, 'd');
  EXPECT_FALSE(ReplyPickup(100).put(std::move(too_large)).ok());
  EXPECT_EQ(too_large.size(), 101u);

  EXPECT_TRUE(pickup.take(*forty));
  EXPECT_TRUE(pickup.put(std::string(40, 'e')).ok());
  EXPECT_FALSE(pickup.put(std::string(1, 'f')).ok());
  pickup.drop(*sixty);
  pickup.drop(*sixty);  // a second drop frees nothing more
  EXPECT_TRUE(pickup.put(std::string(60, 'g')).ok());
  EXPECT_FALSE(pickup.put(std::string(1, 'h')).ok());
}

}  // namespace
}  // namespace palvex::platform
