// Answers the test server does not send: malformed escapes, sizes and times, tokens, and a page
// without url encoding.
#include "s3/listing.h"

#include <gtest/gtest.h>

#include "s3/errors.h"

namespace kv::s3 {
namespace {

// Passing an empty extra leaves out EncodingType, which switches off key decoding.
std::string objects(const std::string& items, const std::string& extra = "<EncodingType>url</EncodingType>") {
  return "<ListBucketResult><Name>b1b</Name><IsTruncated>false</IsTruncated>" + extra + items + "</ListBucketResult>";
}

std::string object(const std::string& key, const std::string& size = "1",
                   const std::string& when = "2024-01-02T03:04:05.678Z") {
  return "<Contents><Key>" + key + "</Key><Size>" + size + "</Size><LastModified>" + when + "</LastModified></Contents>";
}

// Only "p/ok%2Bplus+" survives, and its bare plus stays a plus. The five skips are the broken
// escape, the negative size, the key outside "p/", the key one level deeper, and the prefix
// "p/d%2F/": it decodes to "p/d//", loses one slash and still holds another.
TEST(S3Listing, ObjectItemsAndTheirSkips) {
  auto page = objectsPage(objects(object("p/%zz") + object("p/neg", "-1") + object("p/ok%2Bplus+") +
                                  object("q/elsewhere") + object("p/sub/deep") +
                                  "<CommonPrefixes><Prefix>p/d%2F/</Prefix></CommonPrefixes>"),
                          "b1b", "p/", "");
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].key, "p/ok+plus+");
  // The fraction of a second is dropped from the time sent.
  EXPECT_EQ(page->entries[0].modified, "2024-01-02T03:04:05Z");
  EXPECT_EQ(page->skipped, 5);

  // Without the url encoding type the keys are taken as they stand.
  auto plain = objectsPage(objects(object("p/a%20b"), ""), "b1b", "p/", "");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->entries[0].name, "a%20b");
}

TEST(S3Listing, InvalidAnswers) {
  const std::string ok = objects(object("p/x"));
  struct Case {
    const char* what;
    std::string body, token;
  };
  // Each body is wrong in one respect. Only the last case sends a token, because it needs the
  // answer to hand back the very token of the request, which would make a caller ask for the same
  // page forever.
  for (const Case& c : std::initializer_list<Case>{
           {"no XML", "not xml", ""},
           {"other root", "<Error/>", ""},
           {"size not a number", objects(object("p/x", "1e3")), ""},
           {"time not ISO", objects(object("p/x", "1", "Tue, 02 Jan 2024 03:04:05 GMT")), ""},
           {"truncated without token", "<ListBucketResult><Name>b1b</Name><IsTruncated>true</IsTruncated></ListBucketResult>", ""},
           {"token without truncation",
            "<ListBucketResult><Name>b1b</Name><IsTruncated>false</IsTruncated><NextContinuationToken>n"
            "</NextContinuationToken></ListBucketResult>",
            ""},
           {"token with a control character",
            "<ListBucketResult><Name>b1b</Name><IsTruncated>true</IsTruncated><NextContinuationToken>n&#x1;"
            "</NextContinuationToken></ListBucketResult>",
            ""},
           {"repeated token",
            "<ListBucketResult><Name>b1b</Name><IsTruncated>true</IsTruncated><NextContinuationToken>same"
            "</NextContinuationToken></ListBucketResult>",
            "same"},
       }) {
    auto page = objectsPage(c.body, "b1b", "p/", c.token);
    ASSERT_FALSE(page.ok()) << c.what;
    EXPECT_TRUE(page.error().is(kInvalidResponse)) << c.what;
  }
  // The control: the same helpers with sound values pass, so the size and time cases above fail on
  // the value they change.
  EXPECT_TRUE(objectsPage(ok, "b1b", "p/", "").ok());

  std::string many = "<ListAllMyBucketsResult><Buckets>";
  // 201 is one above the page limit. These buckets have no CreationDate, but the next case shows
  // that this alone is accepted, so the refusal comes from the count.
  for (int i = 0; i < 201; ++i) many += "<Bucket><Name>bucket-" + std::to_string(i) + "</Name></Bucket>";
  EXPECT_TRUE(bucketsPage(many + "</Buckets></ListAllMyBucketsResult>", "").error().is(kInvalidResponse));
  auto noDates = bucketsPage("<ListAllMyBucketsResult><Buckets><Bucket><Name>abc</Name></Bucket></Buckets>"
                             "</ListAllMyBucketsResult>",
                             "");
  ASSERT_TRUE(noDates.ok());
  EXPECT_EQ(noDates->entries[0].modified, "");
}

}  // namespace
}  // namespace kv::s3
