// The backup file streams against the fake platform: how an upload cuts its input into
// chunks (scripted readers), what ends it, and how a download hands chunks to its writer.
#include <gtest/gtest.h>

#include "apiclient/coreops/coreops_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"

namespace velqor::apiclient::coreops {
namespace {

constexpr char kUpload[] = "/core.BackupService/Upload";
constexpr char kDownload[] = "/core.BackupService/Download";

// A reader that answers each read from a script: so many bytes (of a running pattern), with or
// without an error beside them; past the script, the end of the input.
class ScriptedReader : public Reader {
 public:
  struct Step {
    size_t n;
    Error err;
  };
  explicit ScriptedReader(std::vector<Step> script) : script_(std::move(script)) {}
  Got Read(char* buf, size_t len) override {
    ++reads_;
    if (next_ >= script_.size()) return {0, EndOfInput()};
    auto [n, err] = script_[next_++];
    n = std::min(n, len);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (offset_++ % 26));
    return {n, err};
  }
  int reads() const { return reads_; }

 private:
  std::vector<Step> script_;
  size_t next_ = 0;
  size_t offset_ = 0;
  int reads_ = 0;
};

// A reader of a whole input in reads as large as asked.
std::vector<ScriptedReader::Step> Whole(size_t bytes) {
  std::vector<ScriptedReader::Step> s;
  for (size_t left = bytes; left > 0; left -= std::min<size_t>(left, 1024)) s.push_back({std::min<size_t>(left, 1024), {}});
  return s;
}

class StringWriter : public Writer {
 public:
  // fail_at: the write (1-based) that fails; short_at: the one that writes less without an error.
  explicit StringWriter(int fail_at = 0, int short_at = 0) : fail_at_(fail_at), short_at_(short_at) {}
  Put Write(std::string_view b) override {
    ++writes_;
    if (writes_ == fail_at_) return {0, errors::New("disk full")};
    if (writes_ == short_at_) {
      data_.append(b.substr(0, b.size() / 2));
      return {b.size() / 2, {}};
    }
    data_.append(b);
    return {b.size(), {}};
  }
  std::string data_;
  int writes_ = 0;

 private:
  int fail_at_, short_at_;
};

using BackupTest = CoreOpsTest;

TEST_F(BackupTest, UploadChunking) {
  struct Case {
    const char* name;
    std::vector<ScriptedReader::Step> script;
    int64_t size;
    std::vector<size_t> sent;  // chunk sizes the core service received
    int reads;
    std::string err;  // "" : success
  };
  const Error gone = errors::New("disk gone");
  std::vector<Case> cases = {
      {"2500 bytes in full reads", Whole(2500), 2500, {1024, 1024, 452}, 3, ""},
      {"reads of any length, one chunk each", {{300, {}}, {200, {}}, {500, {}}, {9, {}}}, 1000, {300, 200, 500}, 3, ""},
      // The last piece may come with the end of the input: it is part of the file.
      {"the last piece with the end of input", {{1024, {}}, {476, EndOfInput()}}, 1500, {1024, 476}, 2, ""},
      {"the total never equals the size", Whole(4096), 1500, {1024, 1024, 1024, 1024}, 5, "读取备份文件错误:EOF"},
      {"input shorter than the size", Whole(700), 1000, {700}, 2, "读取备份文件错误:EOF"},
      {"a read error", {{1024, {}}, {0, gone}}, 4096, {1024}, 2, "读取备份文件错误:disk gone"},
      {"an empty file", {}, 0, {}, 1, ""},
  };
  Client& api = NewApi();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearJournal();
    ScriptedReader reader(c.script);
    Error e = api.UploadBackup(Context(), "p1", "pw", c.size, reader);
    EXPECT_EQ(e.Text(), c.err);
    EXPECT_EQ(reader.reads(), c.reads);
    if (c.err.empty()) {
      // The core service's reply was awaited, so the call is in the journal by now.
      ASSERT_EQ(fake_->Count(kUpload), 1);
      auto calls = CoreCalls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].request["sizes"], nlohmann::json(c.sent));
      EXPECT_EQ(calls[0].metadata["password"], "pw");
      EXPECT_EQ(calls[0].metadata["x-request-project"], "p1");
    } else {
      // Plain errors: no ResponseError in them.
      EXPECT_EQ(errors::AsResponse(e), nullptr);
      // The abandoned stream was cancelled, so the core service ends its call too.
      EXPECT_TRUE(testsupport::PollUntil([&] { return fake_->Count(kUpload) == 1; }));
    }
  }
}

TEST_F(BackupTest, UploadChecksTheCoreServicesReply) {
  Client& api = NewApi();
  {
    SCOPED_TRACE("refused by the reply");
    Fault f;
    f.status_false = true;
    f.info = "备份失败 100%";
    f.detail = "bad file";
    fake_->SetFault(kUpload, f);
    ScriptedReader reader(Whole(10));
    Error e = api.UploadBackup(Context(), "", "", 10, reader);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "响应不成功, bad file");
    ASSERT_NE(errors::AsResponse(e), nullptr);
    EXPECT_EQ(errors::AsResponse(e)->Message, "备份失败 100%");
    auto calls = CoreCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].metadata.count("password"), 1u) << "an empty password is sent as a key";
    EXPECT_EQ(calls[0].metadata["password"], "");
    EXPECT_EQ(calls[0].metadata["x-request-project"], "default");
  }
  {
    SCOPED_TRACE("the call fails");
    Fault f;
    f.grpc_code = 13;
    f.grpc_message = "store down";
    fake_->SetFault(kUpload, f);
    ScriptedReader reader(Whole(10));
    Error e = api.UploadBackup(Context(), "p1", "pw", 10, reader);
    EXPECT_EQ(e.Text(), "请求错误, rpc error: code = Internal desc = store down");
  }
}

TEST_F(BackupTest, DownloadWritesEachChunkInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int end_code;  // the stream's final status
    int fail_at, short_at;
    std::string written;
    std::string err;
  };
  std::vector<Case> cases = {
      {"three chunks", {"one-", "two-", "three"}, 0, 0, 0, "one-two-three", ""},
      {"the second write fails", {"one-", "two-", "three"}, 0, 2, 0, "one-", " w.Write错误, disk full"},
      {"a short write", {"one-", "two-", "three"}, 0, 0, 2, "one-tw", " w.Write错误, short write"},
      {"the stream ends with an error", {"one-"}, 13, 0, 0, "one-", "stream.Recv错误, rpc error: code = Internal desc = boom"},
  };
  Client& api = NewApi();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    r.chunks = c.chunks;
    fake_->SetReply(kDownload, r);
    Fault f;
    f.end_code = c.end_code;
    f.end_message = "boom";
    fake_->SetFault(kDownload, f);
    fake_->ClearJournal();
    StringWriter w(c.fail_at, c.short_at);
    Error e = api.DownloadBackup(Context(), "p1", "b1", "pw", w);
    EXPECT_EQ(e.Text(), c.err);
    EXPECT_EQ(w.data_, c.written) << "what was written stays, nothing after the failure";
    if (c.fail_at) {
      EXPECT_EQ(w.writes_, c.fail_at) << "nothing more is received";
    }
    auto calls = CoreCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].metadata["password"], "pw");
    EXPECT_EQ(calls[0].metadata["id"], "b1");
    EXPECT_EQ(calls[0].request, nlohmann::json({{"id", "b1"}}));
  }
}

TEST_F(BackupTest, DownloadLogsEachChunkAndSendsAnEmptyId) {
  Client& api = NewApi();
  Reply r;
  r.chunks = {"ab", "cde", "f"};
  fake_->SetReply(kDownload, r);
  auto cap = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(cap, logger::InfoLevel);
  StringWriter w;
  Error e = api.DownloadBackup(Context(), "", "", "", w);
  logger::InitLogger(logger::Config{});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(w.data_, "abcdef");
  std::vector<std::string> want = {"数据长度:2", "写入数据长度:2", "数据长度:3", "写入数据长度:3", "数据长度:1", "写入数据长度:1"};
  std::vector<std::string> got;
  for (const auto& m : cap->Messages()) {
    if (m.find("长度") != std::string::npos) got.push_back(m);
  }
  EXPECT_EQ(got, want);
  auto calls = CoreCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.count("id"), 1u);
  EXPECT_EQ(calls[0].metadata["id"], "");
  EXPECT_EQ(calls[0].metadata["x-request-project"], "default");
}

// Values the caller gives that travel as call metadata: one gRPC would refuse (grpc++ would
// end the process on it) fails that call with an error naming the key and sends nothing; the
// client serves the next call as before.
TEST_F(BackupTest, MetadataValuesThatGrpcRefusesFailTheirCallOnly) {
  Client& api = NewApi();
  struct Case {
    const char* name;
    std::string token, password, id;
    const char* key;  // the refused key; null: the call goes out
  } cases[] = {
      {"token with a line break", "tok\nen", "pw", "b1", "authorization"},
      {"token with a byte above ASCII", "tok\xc3\xa9", "pw", "b1", "authorization"},
      {"password with a control byte", "t", "p\x01w", "b1", "password"},
      {"password of UTF-8 text", "t", "密码", "b1", "password"},
      {"id with a delete byte", "t", "pw", "b\x7f" "1", "id"},
      {"printable values with spaces and tildes", "Bearer a~b", "p w~", "b 1", nullptr},
  };
  auto refused = [](const Error& e, const char* key) {
    return e.Text().find(std::string("metadata ") + key + ": value is not printable ASCII") !=
           std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearJournal();
    nlohmann::json user;
    Error info = api.GetCurrentUserInfo(Context(), "p1", c.token, &user);
    ScriptedReader reader(Whole(10));
    Error up = api.UploadBackup(Context(), "p1", c.password, 10, reader);
    StringWriter w;
    Error down = api.DownloadBackup(Context(), "p1", c.id, c.password, w);
    if (!c.key) {
      EXPECT_FALSE(up) << up.Text();
      EXPECT_FALSE(down) << down.Text();
      EXPECT_FALSE(refused(info, "authorization")) << info.Text();
      EXPECT_EQ(fake_->Count("/core.UserService/GetCurrentUserInfo"), 1);
      continue;
    }
    const std::string key = c.key;
    if (key == "authorization") {
      EXPECT_TRUE(refused(info, "authorization")) << info.Text();
      EXPECT_EQ(fake_->Count("/core.UserService/GetCurrentUserInfo"), 0);
      EXPECT_EQ(info.Text().find(c.token), std::string::npos) << "the value is not told";
    } else {
      EXPECT_TRUE(refused(down, c.key)) << down.Text();
      EXPECT_EQ(fake_->Count(kDownload), 0);
      if (key == "password") {
        EXPECT_TRUE(refused(up, "password")) << up.Text();
        EXPECT_EQ(fake_->Count(kUpload), 0);
      }
    }
  }
}

// The record is logged before decoding, and only when a holder is given.
TEST_F(BackupTest, GetBackupLogsTheResultOnlyForAHolder) {
  Client& api = NewApi();
  Reply r;
  r.result = "not json";
  fake_->SetReply("/core.BackupService/Get", r);
  auto cap = std::make_shared<testsupport::LogCapture>();
  logger::SetSink(cap, logger::InfoLevel);
  auto bare = api.GetBackup(Context(), "p1", "b1", nullptr);
  bool logged_bare = cap->Find("res.GetResult():not json").has_value();
  nlohmann::json holder;
  auto held = api.GetBackup(Context(), "p1", "b1", &holder);
  bool logged_held = cap->Find("res.GetResult():not json").has_value();
  logger::InitLogger(logger::Config{});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, "not json");
  EXPECT_FALSE(logged_bare);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Text().rfind("解析请求结果错误, ", 0), 0u);
  EXPECT_TRUE(logged_held);
}

}  // namespace
}  // namespace velqor::apiclient::coreops
