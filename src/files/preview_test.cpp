// validPreview on hand-made PNG and JPEG headers, and Preview through the real sftp-server.
#include "files/preview.h"

#include "files/test_images.h"
#include "files/test_support.h"

namespace kv::files {
namespace {

using testing::FilesTest;
using testing::jpeg;
using testing::png;
using testing::writeLocalFile;

TEST(ValidPreviewTest, FormatsAndBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1x1 png", png(1, 1), true},
      {"8192x1953 png (15,998,976 pixels)", png(8192, 1953), true},
      {"8192x1954 png (16,007,168 pixels)", png(8192, 1954), false},
      {"4000x4000 png (exactly 16 megapixels)", png(4000, 4000), true},
      {"4000x4001 png", png(4000, 4001), false},
      {"8193x1 png", png(8193, 1), false},
      {"1x8193 png", png(1, 8193), false},
      {"0x1 png", png(0, 1), false},
      {"png signature only", png(1, 1).substr(0, 8), false},
      {"png cut inside IHDR", png(1, 1).substr(0, 20), false},
      {"1x1 jpeg", jpeg(1, 1), true},
      {"8192x1953 jpeg", jpeg(8192, 1953), true},
      {"8192x1954 jpeg", jpeg(8192, 1954), false},
      {"jpeg of exactly 2 MiB", jpeg(640, 480, 2'097'152), true},
      {"jpeg of 2 MiB and 1 byte", jpeg(640, 480, 2'097'153), false},
      {"jpeg without a frame header", std::string("\xff\xd8\xff\xd9", 4), false},
      {"jpeg of height 0", jpeg(10, 0), false},
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), false},
      {"bmp", std::string("BM") + std::string(60, '\x01'), false},
      {"png bytes after another prefix", "x" + png(1, 1), false},
      {"empty", "", false},
      {"text", "hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPreview(c.bytes), c.valid) << c.name;
}

class PreviewTest : public FilesTest {};

TEST_F(PreviewTest, ReturnsTheImageBytesUnchanged) {
  const std::string image = png(8192, 1953) + std::string("trailing bytes stay", 19);
  writeLocalFile(at("ok.png"), image);
  auto got = Preview(*ctx_, *client_, at("ok.png"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, image);

  const std::string photo = jpeg(1024, 768, 4096);
  writeLocalFile(at("photo.bin"), photo);  // the name does not matter, the bytes do
  auto jp = Preview(*ctx_, *client_, at("photo.bin"));
  ASSERT_TRUE(jp.ok()) << jp.error().text();
  EXPECT_EQ(*jp, photo);
}

TEST_F(PreviewTest, EveryFailureGivesTheOneMessage) {
  writeLocalFile(at("ok.png"), png(2, 2));
  writeLocalFile(at("huge.png"), png(8192, 1954));
  writeLocalFile(at("big.jpg"), jpeg(10, 10, 2'097'153));
  writeLocalFile(at("anim.gif"), std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
  writeLocalFile(at("empty.png"), "");
  mkdirLocal("dir");
  symlinkLocal("ok.png", "link.png");
  mkdirLocal("real");
  writeLocalFile(at("real/in.png"), png(2, 2));
  symlinkLocal("real", "via");

  const std::vector<std::string> paths = {
      at("huge.png"), at("big.jpg"),    at("anim.gif"), at("empty.png"),    at("dir"),      at("missing.png"),
      at("link.png"), at("via/in.png"), "ok.png",       at("ok.png") + "/", at("./ok.png"), "",
  };
  for (const auto& p : paths) {
    auto got = Preview(*ctx_, *client_, p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_EQ(got.error().text(), "Prévia indisponível. Selecione um PNG ou JPEG de até 2 MiB e 16 megapixels.") << p;
  }
  EXPECT_TRUE(Preview(*ctx_, *client_, at("real/in.png")).ok());

  auto [ctx, cancel] = Context::withCancel(ctx_);
  cancel();
  auto cancelled = Preview(*ctx, *client_, at("ok.png"));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "Prévia indisponível. Selecione um PNG ou JPEG de até 2 MiB e 16 megapixels.");
}

}  // namespace
}  // namespace kv::files
