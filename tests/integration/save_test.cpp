// POST /save end to end: what it answers and what lands in the upload root.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "image/fixtures.h"
#include "integration/service.h"

namespace qel::testing {
namespace {

std::string Base64(std::string_view bytes) {
  return Base64Encode(bytes);
}

// One black pixel, then one white, three samples each. The width is twice the height, so scaling
// results can be worked out by hand.
std::string Opaque2x1BlackWhitePng() {
  PngPicture p;
  p.width = 2;
  p.height = 1;
  p.color_type = PNG_COLOR_TYPE_RGB;
  p.samples = {0, 0, 0, 255, 255, 255};
  return WritePng(p);
}

// Fixture that runs the service as a child process over its own upload root. A test that needs
// other settings calls Start again, which replaces the process but keeps the folder and what is
// stored in it.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // Stops the running service before starting the next. PROFILE and UPLOAD_PATH are set last and
  // win over the caller's values. A failed ASSERT here leaves Start, not the test that called it;
  // during SetUp it keeps the test body from running.
  void Start(std::map<std::string, std::string> extra) {
    service_.reset();
    extra["PROFILE"] = "legacy";
    extra["UPLOAD_PATH"] = uploads_.path();
    service_ = std::make_unique<Service>(ServiceOptions{"", uploads_.path(), BaseEnv(extra)});
    ASSERT_TRUE(service_->WaitReady()) << service_->Stderr();
  }
  // Posts to the port of the Service built last, which need not be service_: a test may build its
  // own and still use this. With no answer it records a failure and returns a default response, so
  // the caller can go on.
  HttpResponse Save(const std::string& body) {
    auto r = Exchange(Post("/save", body, "Content-Type: text/plain\r\n"));
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }

  // Declared before service_, so it is destroyed after it: the process is gone before its upload
  // root is deleted.
  TempDir uploads_;
  std::unique_ptr<Service> service_;
};

void ExpectBadRequest(const HttpResponse& r) {
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"error":"bad request"})");
}

TEST_F(SaveTest, StoresDecodedBytesUnchangedAndServesThemByPath) {
  const std::string png = Opaque2x1BlackWhitePng();
  auto r = Save(R"({"content":")" + Base64(png) + R"(","path":"a/b.png"} trailing text)");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(uploads_.ReadFile("a/b.png"), png);
  auto got = Exchange(Get("/get?path=a/b.png"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Header("Content-Type"), "image/png");
  EXPECT_EQ(got->body, png);

  struct Case {
    const char* body;
    const char* path;
    const char* stored;
  };
  // QUJD is ABC in base64. Content that starts with data: is taken from the first semicolon up to
  // the next one or the end, so ;more is dropped. Keys match in either case. The \r\n is a JSON
  // escape that puts a real line break in the base64, where it is skipped. A height of 0 or below
  // asks for no scaling, so bytes that are no image are stored as they come.
  const Case cases[] = {
      {R"({"content":"data:x;QUJD","path":"d1"})", "d1", "ABC"},
      {R"({"content":"data:;QUJD;more","path":"d2"})", "d2", "ABC"},
      {R"({"Content":"QU\r\nJD","PATH":"d3","properties":{"mimetype":"text/plain"}})", "d3", "ABC"},
      {R"({"content":"","path":"empty.bin"})", "empty.bin", ""},
      {R"({"content":"bm90IGFuIGltYWdl","path":"h0","properties":{"height":0}})", "h0",
       "not an image"},
      {R"({"content":"bm90IGFuIGltYWdl","path":"hneg","properties":{"height":-7,"overwrite":true}})",
       "hneg", "not an image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Save(c.body).status, 204);
    // An optional is compared, so a missing file fails here even where the expected content is
    // empty.
    EXPECT_EQ(uploads_.ReadFile(c.path), c.stored);
  }
}

TEST_F(SaveTest, ScalesImagesToTheRequestedHeight) {
  auto r = Save(R"({"path":"s.png","content":")" + Base64(Opaque2x1BlackWhitePng()) +
                R"(","properties":{"height":2}})");
  ASSERT_EQ(r.status, 204);
  auto stored = uploads_.ReadFile("s.png");
  ASSERT_TRUE(stored);
  DecodedPng png = ReadPng(*stored);
  EXPECT_EQ(png.width, 4);
  EXPECT_EQ(png.height, 2);
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGB);
  // One value per column, the same in both rows and all three colours. The middle columns mirror
  // each other, 41 + 214 = 255; plain linear blending would give about 64 and 191. rgba holds four
  // bytes per pixel, and the loop leaves the fourth, alpha, unchecked.
  const uint8_t want[] = {0, 41, 214, 255};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(png.rgba[(y * 4 + x) * 4 + c], want[x]);

  // Any source other than PNG comes back as JPEG, whatever the path says.
  JpegPicture jpeg;
  jpeg.width = 30;
  jpeg.height = 20;
  jpeg.pixels.assign(30 * 20 * 3, 128);
  // 30 x 20 at height 10 gives a width of 30 * 10 / 20 = 15.
  r = Save(R"({"path":"photo.png","content":")" + Base64(WriteJpeg(jpeg)) +
           R"(","properties":{"height":10}})");
  ASSERT_EQ(r.status, 204);
  stored = uploads_.ReadFile("photo.png");
  ASSERT_TRUE(stored);
  DecodedJpeg scaled = ReadJpeg(*stored);
  EXPECT_EQ(scaled.width, 15);
  EXPECT_EQ(scaled.height, 10);
  // The served type follows the .png in the name, although the stored bytes are a JPEG.
  auto served = Exchange(Get("/get?path=photo.png"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Header("Content-Type"), "image/png");
}

TEST_F(SaveTest, UnusableBodiesAreAnswered400AndStoreNothing) {
  // In turn: no JSON object, fields of the wrong type, content that does not decode, content that
  // cannot be scaled, paths that climb out of the root, and an object cut off before its brace. In
  // data:image/png;base64,QUJD the part after the semicolon still holds a comma, which is no
  // base64 character. The data: prefix must be in lower case, unlike the keys. QUI lacks its
  // padding.
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      "42",
      R"("text")",
      R"({"content":5,"path":"x"})",
      R"({"content":"QUJD","path":"x","properties":[]})",
      R"({"content":"QUJD","path":"x","properties":{"height":"100"}})",
      R"({"content":"QUJD","path":"x","properties":{"height":100.5}})",
      R"({"content":"QUJD","path":"x","properties":{"overwrite":"yes"}})",
      R"({"content":"data:image/png;base64,QUJD","path":"x"})",
      R"({"content":"data:image/png","path":"x"})",
      R"({"content":"DATA:x;QUJD","path":"x"})",
      R"({"content":"QUI","path":"x"})",
      R"({"content":"QU JD","path":"x"})",
      R"({"content":"bm90IGFuIGltYWdl","path":"x","properties":{"height":1}})",
      R"({"content":"R0lGODlhAQABAAAAACw=","path":"x","properties":{"height":5}})",
      R"({"content":"QUJD","path":"../x"})",
      R"({"content":"QUJD","path":"a/../../x"})",
      R"({"content":"QUJD","path":"x")",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    ExpectBadRequest(Save(body));
  }
  // Content written out as it arrived is gone with its refused save.
  EXPECT_TRUE(std::filesystem::is_empty(uploads_.path()));
  // A source of height 0 is refused too (it would divide by zero).
  PngPicture flat;
  // The writer gets a valid height of 1; then the first chunk, which in a PNG is the header, is
  // replaced by one that says 4 x 0.
  flat.width = 4;
  flat.height = 1;
  flat.samples.assign(12, 0);
  std::string png = WritePng(flat);
  std::vector<PngChunk> chunks = PngChunks(png);
  chunks[0].data = Ihdr(4, 0, 8, PNG_COLOR_TYPE_RGB);
  ExpectBadRequest(Save(R"({"path":"z.png","content":")" + Base64(AssemblePng(chunks)) +
                        R"(","properties":{"height":3}})"));
  // Refused paths leave a line in the service log.
  EXPECT_NE(service_->Stderr().find("[error]  "), std::string::npos);
}

// What lies below `dir`, links not followed: each entry's relative path
// with its content, its link text, or "/" for a folder.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> entries;
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(e.path(), dir).string();
    // Asked before is_directory, which follows links: dir-link would otherwise be listed as a
    // folder.
    if (e.is_symlink()) {
      line += " -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      line += "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      line += ": " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries.push_back(line);
  }
  // Directory iteration has no set order, so two listings can be compared only once sorted.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Paths the client got wrong, for a save written as it arrives and for one
// that scales (stored whole at its end): 400, and nothing created, written
// or left behind, inside the root or out of it.
TEST_F(SaveTest, PathsTheStoreCannotTakeAre400AndWriteNothing) {
  TempDir outside;
  outside.WriteFile("secret", "outside");
  uploads_.WriteFile("file", "a file");
  uploads_.WriteFile("dir/kept", "in a folder");
  namespace fs = std::filesystem;
  // The first link leads to a folder elsewhere, "up" to the parent of the root. "dir-link" stays
  // inside but names a folder, which cannot be written as a file.
  fs::create_symlink(outside.path(), uploads_.path() + "/out");
  fs::create_symlink("..", uploads_.path() + "/up");
  fs::create_symlink("dir", uploads_.path() + "/dir-link");
  const std::string long_name(256, 'n');
  std::string too_long;  // short elements, longer than the system names in all
  while (too_long.size() < 4096) too_long += "abcdefgh/";
  // Nine characters at a time pass 4096 at 456 * 9 = 4104; the x makes 4105 and ends the path in a
  // file name rather than a slash.
  too_long += "x";
  const std::string cases[] = {
      "",  // the root itself
      ".",
      "/",
      "a/..",
      "dir",  // an existing folder
      "dir/",
      "/dir/.",
      "dir-link",
      "file/inner",  // a file on the way
      long_name,     // an element over 255 bytes
      "dir/" + long_name + "/x",
      "new/" + long_name,  // "new" is not made either
      too_long,
      "out/x",  // a folder out of the root through a link
      "out/new/x",
      "up/x",
  };
  const std::vector<std::string> before = Tree(uploads_.path());
  const std::string png = Opaque2x1BlackWhitePng();
  for (const std::string& path : cases) {
    for (bool scaled : {false, true}) {
      SCOPED_TRACE((scaled ? "scaled, " : "streamed, ") + path.substr(0, 40));
      const std::string body = scaled ? R"({"content":")" + Base64(png) + R"(","path":")" + path +
                                            R"(","properties":{"height":1}})"
                                      : R"({"content":"QUJD","path":")" + path + R"("})";
      ExpectBadRequest(Save(body));
    }
  }
  ExpectBadRequest(Save("null"));  // no path at all
  EXPECT_EQ(Tree(uploads_.path()), before);
  EXPECT_EQ(Tree(outside.path()), std::vector<std::string>{"secret: outside"});
  const std::string log = service_->Stderr();
  EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
}

// A fault of the server, here an upload root replaced by a file while the
// service runs, stays 500 for both kinds of save.
TEST_F(SaveTest, StoreFailuresAre500WithAJsonBody) {
  // WriteFile makes the folder for the placeholder, so the upload root exists when the service
  // starts. It is swapped for a file after WaitReady.
  uploads_.WriteFile("file/placeholder", "");
  service_.reset();
  Service service({"", uploads_.path(),
                   BaseEnv({{"PROFILE", "legacy"}, {"UPLOAD_PATH", uploads_.path() + "/file"}})});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  std::filesystem::remove_all(uploads_.path() + "/file");
  uploads_.WriteFile("file", "not a folder");
  const std::string png = Opaque2x1BlackWhitePng();
  for (const std::string& body :
       {std::string(R"({"content":"QUJD","path":"a/b"})"),
        R"({"content":")" + Base64(png) + R"(","path":"a/b.png","properties":{"height":1}})"}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto r = Save(body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"error":"internal error"})");
  }
  EXPECT_EQ(uploads_.ReadFile("file"), "not a folder");
  std::string log = service.Stderr();
  EXPECT_NE(log.find("[error]  open " + uploads_.path() + "/file: not a directory"),
            std::string::npos)
      << log;
}

TEST_F(SaveTest, BodiesOverTheLimitAreRefusedBeforeTheyArrive) {
  Start({{"MAX_BODY_BYTES", "1000"}});
  Connection c;
  // Only the head is sent: the answer must not wait for the body.
  ASSERT_TRUE(c.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The 5000 announced bytes did not come, so the connection cannot carry another request and has
  // to end.
  EXPECT_TRUE(c.PeerClosed());
  std::string within = R"({"content":"QUJD","path":"ok"})";
  EXPECT_EQ(Save(within).status, 204);
  // One line for the 413 and one for the 204; a line may reach the file after its answer has
  // reached the client.
  std::string log = service_->WaitForStdoutLines(2);
  EXPECT_NE(log.find("| 413 |"), std::string::npos) << log;

  // A chunked body that grows past the limit is cut off the same way.
  Connection chunked;
  // The chunk size 800 is hexadecimal, 2048 bytes against a limit of 1000. No closing chunk is
  // sent, so the answer must come while the body is still open.
  ASSERT_TRUE(
      chunked.Send("POST /save HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                   std::string(0x800, 'a') + "\r\n"));
  auto cut = chunked.Read();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413);
}

TEST_F(SaveTest, ImagesOverThePixelLimitAreRefused) {
  Start({{"MAX_IMAGE_PIXELS", "100"}});
  // The source has 2 pixels, far under the limit of 100, so it is the size after scaling that gets
  // a save refused.
  std::string body = R"({"path":"big.png","content":")" + Base64(Opaque2x1BlackWhitePng()) +
                     R"(","properties":{"height":%H}})";
  auto with_height = [&](int h) {
    std::string b = body;
    b.replace(b.find("%H"), 2, std::to_string(h));
    return b;
  };
  EXPECT_EQ(Save(with_height(7)).status, 204);  // 14 x 7 = 98 pixels
  ExpectBadRequest(Save(with_height(8)));       // 16 x 8 = 128 pixels
}

TEST_F(SaveTest, ConcurrentSavesUnderASmallPixelBudgetAllStoreTheSameBytes) {
  // Room for about one picture at a time: most saves wait their turn.
  Start({{"IMAGE_PIXEL_BUDGET", "300000"}});
  // The source has 640 * 400 = 256000 pixels; two of them come to 512000, over the budget of
  // 300000.
  JpegPicture jpeg;
  jpeg.width = 640;
  jpeg.height = 400;
  Noise noise(11);
  for (int i = 0; i < 640 * 400 * 3; ++i) jpeg.pixels.push_back(uint8_t(noise.Next(256)));
  const std::string content = Base64(WriteJpeg(jpeg));
  auto body = [&](const std::string& path) {
    return R"({"path":")" + path + R"(","content":")" + content +
           R"(","properties":{"height":100}})";
  };
  ASSERT_EQ(Save(body("alone.jpg")).status, 204);
  const auto alone = uploads_.ReadFile("alone.jpg");
  // Without this, a missing reference would match a missing result in the last loop, since two
  // empty optionals compare equal.
  ASSERT_TRUE(alone && !alone->empty());

  constexpr int kSaves = 24;
  std::vector<int> status(kSaves);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSaves; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of status, which is read after the joins, so no lock is needed. 0 stands for no
    // answer.
    clients.emplace_back([&, i] {
      auto r = Exchange(Post("/save", body("burst/" + std::to_string(i) + ".jpg")));
      status[i] = r ? r->status : 0;
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kSaves; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status[i], 204);
    EXPECT_EQ(uploads_.ReadFile("burst/" + std::to_string(i) + ".jpg"), alone);
  }
}

TEST_F(SaveTest, BodiesAreReadToTheirEndWhateverTheAnswer) {
  // On one connection: a body refused at its first byte, one whose JSON ends
  // long before the body does, then a read. Each answer must line up.
  const std::string refused = "[" + std::string(300000, 'x');
  const std::string trailing =
      R"({"content":"QUJD","path":"kept"})" + std::string(300000, ' ') + "#";
  Connection c;
  ASSERT_TRUE(c.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(refused.size()) + "\r\n\r\n" + refused));
  auto first = c.Read();
  ASSERT_TRUE(first);
  ExpectBadRequest(*first);
  ASSERT_TRUE(c.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(trailing.size()) + "\r\n\r\n" + trailing));
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 204);
  ASSERT_TRUE(c.Send("GET /get?path=kept HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "ABC");

  // A client that gives up halfway through its body leaves nothing behind.
  {
    // The inner scope closes the socket after 30 of the 100000 announced bytes.
    Connection gone;
    ASSERT_TRUE(
        gone.Send("POST /save HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
                  R"({"path":"half","content":"QUJD)"));
  }
  auto after = Exchange(Get("/get?path=half"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(SaveTest, ExpectContinueIsAnswered) {
  std::string body = R"({"content":"QUJD","path":"continued"})";
  Connection c;
  ASSERT_TRUE(c.Send("POST /save HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  // Read takes a 1xx answer as complete without a body, so the final answer is left for the second
  // Read.
  auto go_on = c.Read();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(c.Send(body));
  auto done = c.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 204);
  EXPECT_EQ(uploads_.ReadFile("continued"), "ABC");
}

TEST_F(SaveTest, TheServicesEnvFileIsNeitherServedNorRewritten) {
  // No UPLOAD_PATH: the upload root is the working directory, where .env lies.
  service_.reset();
  TempDir dir;
  const std::string settings = "PROFILE=legacy\nAWS_SECRET_ACCESS_KEY=not-for-clients\n";
  dir.WriteFile(".env", settings);
  dir.WriteFile("public.txt", "fine");
  Service service({"", dir.path(), BaseEnv()});
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  auto ok = Exchange(Get("/get?path=public.txt"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");  // the routes came from .env
  // Spellings of one file: plain, with a dot segment, with a leading slash, by way of a folder x
  // that does not exist, and with percent escapes.
  for (const char* path : {".env", "./.env", "/.env", "x/../.env", "%2e%65nv"}) {
    SCOPED_TRACE(path);
    auto r = Exchange(Get(std::string("/get?path=") + path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
    // JSON strings have no percent escapes, so that spelling is sent to /save as plain .env.
    auto saved = Exchange(Post("/save", std::string(R"({"content":"UFJPRklMRT0=","path":")") +
                                            (path[0] == '%' ? ".env" : path) + "\"}"));
    ASSERT_TRUE(saved);
    ExpectBadRequest(*saved);
  }
  EXPECT_EQ(dir.ReadFile(".env"), settings);
  const std::string err = service.Stderr();
  const std::string warning = "[warning]  the upload root is the working directory";
  const size_t first = err.find(warning);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("not-for-clients"), std::string::npos);
}

TEST_F(SaveTest, PathsHoldingNulAreRefused) {
  // This is the file that a path cut at its NUL would name. If the rest of the path were lost, the
  // next save would overwrite it and the check for the original content would fail.
  ASSERT_EQ(Save(R"({"content":"b3JpZ2luYWw=","path":"victim"})").status, 204);
  ExpectBadRequest(Save(R"({"content":"QUJD","path":"victim\u0000.png"})"));
  EXPECT_EQ(uploads_.ReadFile("victim"), "original");
  EXPECT_FALSE(uploads_.ReadFile("victim.png"));
  auto r = Exchange(Get("/get?path=victim%00.png"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
}

TEST_F(SaveTest, StorePathsCannotForgeServiceLogLines) {
  ExpectBadRequest(
      Save(R"({"content":"QUJD","path":"../x\n[Qel]2026/01/01 00:00:00 forged\r\u001b[2K"})"));
  // The JSON escapes become a real line break, carriage return and escape character in the path.
  // The log must show the path in quotes with these three written out, so that it stays on one
  // line.
  const std::string err = service_->Stderr();
  EXPECT_EQ(err.find("\n[Qel]2026/01/01 00:00:00 forged"), std::string::npos) << err;
  EXPECT_NE(err.find("\"../x\\n[Qel]2026/01/01 00:00:00 forged\\r\\x1b[2K\""), std::string::npos)
      << err;
}

}  // namespace
}  // namespace qel::testing
