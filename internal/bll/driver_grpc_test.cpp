// The exchanges against the real registry with in-memory stream ends: what each exchange
// sends, which answer field it reads, and how the schema request reports its failures.
#include "internal/bll/driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "errors/format.h"

namespace velqor::bll {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using model::StreamTraits;

// A stream end that records what it is sent and answers through the record's table, as the
// stream handler would, with the document that `answer` gives (none: no answer).
template <StreamKind K>
class AnsweringSender final : public model::StreamServer<K> {
 public:
  using Req = typename StreamTraits<K>::Request;
  using Res = typename StreamTraits<K>::Result;

  // The context and its cancel function are two halves of one pair: End() calls the second, and
  // whoever holds the context from Ended() sees it end.
  AnsweringSender() {
    auto [ctx, end] = WithCancel(Context::Background());
    ended_ = ctx;
    end_ = end;
  }

  // A set failure returns before the message is recorded, so Sent() does not show it. Otherwise
  // the answer is worked out under the lock but handed to the table after the lock is released, on
  // the caller's own thread and before Send returns.
  Error Send(const Context&, const Req& msg) override {
    if (fail_) return fail_;
    std::optional<std::string> doc;
    {
      std::lock_guard<std::mutex> l(mu_);
      sent_.push_back(msg);
      if (answer_) doc = answer_(msg);
    }
    // Presence decides, not content: an empty document is still delivered as an answer, which the
    // schema test uses to provoke a decoding error.
    if (doc) {
      Res r;
      r.set_request(msg.request());
      // Debug and proxy results carry the document in their data field, the other kinds in
      // message. The branch must be resolved at compile time, since a result type need not have
      // the setter that the other branch calls.
      if constexpr (K == StreamKind::kDebug || K == StreamKind::kHttpProxy) {
        r.set_data(*doc);
      } else {
        r.set_message(*doc);
      }
      table_->Result(std::move(r));
    }
    return {};
  }
  Context Ended() const override { return ended_; }

  void Bind(model::PendingRequests<K>* table) { table_ = table; }
  // Set without the lock, so call it while no exchange is running on this sender.
  void AnswerWith(std::function<std::optional<std::string>(const Req&)> f) { answer_ = f; }
  void FailWith(Error err) { fail_ = err; }
  void End() { end_(); }
  std::vector<Req> Sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  // Guards sent_, which a test may poll from its own thread while an exchange sends from another.
  mutable std::mutex mu_;
  std::function<std::optional<std::string>(const Req&)> answer_;
  Error fail_;
  std::vector<Req> sent_;
  // Not owned: it points into the registry's record. Connect binds it before any exchange runs,
  // since Send dereferences it unchecked when there is an answer.
  model::PendingRequests<K>* table_ = nullptr;
  Context ended_;
  CancelFunc end_;
};

// The tests address the exchanges by these values: p1 with modbus for the schema request, p1 with
// s1 for the others.
const entity::MetaData kMeta{"p1", "modbus", "串口", "s1"};

// GoogleTest builds a new fixture for each test, so every test starts with an empty registry of
// its own and must connect the streams it needs.
class Exchange : public ::testing::Test {
 protected:
  Exchange()
      : registry_(std::make_shared<model::ProjectService>()),
        driver_(registry_, std::make_shared<model::ProjectDriverError>()) {}

  // Registers a sender of kind K under kMeta and makes it answer every request with doc. The
  // lambda holds its own copy of doc because it outlives this call. Tests that need silence or a
  // failure change the returned sender afterwards.
  template <StreamKind K>
  std::shared_ptr<AnsweringSender<K>> Connect(std::string doc = R"({"code":200,"result":"ok"})") {
    auto s = std::make_shared<AnsweringSender<K>>();
    auto rec = registry_->AddStreamServer<K>(kMeta, s);
    // The type of rec depends on K, so the compiler needs the word template here to read the angle
    // brackets as template arguments.
    s->Bind(&rec->template GetRequest<K>());
    s->AnswerWith([doc](const auto&) { return std::optional<std::string>(doc); });
    // Kept so that tests can look at the record's tables of waiting requests after an exchange.
    record_ = rec;
    return s;
  }

  std::shared_ptr<model::ProjectService> registry_;
  Driver driver_;
  std::shared_ptr<model::Service> record_;
};

// Uses EXPECT, so a mismatch is recorded and the test goes on; null comes back when there is no
// coded error, hence the guards at the callers. The result points into err, so a caller that reads
// it must keep err in a variable, while those passing a temporary ignore it.
const errors::ResponseError* Coded(const Error& err, int64_t code) {
  const errors::ResponseError* re = errors::AsResponse(err);
  EXPECT_NE(re, nullptr) << err.Text();
  if (!re) return nullptr;
  EXPECT_EQ(re->Code, code) << err.Text();
  EXPECT_EQ(re->StatusCode, 400);
  return re;
}

// Each exchange fills its request from its arguments, with a fresh UUID as request id, and
// reads the document from the field its result message carries it in.
TEST_F(Exchange, EveryKindSendsItsFieldsAndReadsItsAnswerField) {
  auto schema = Connect<StreamKind::kSchema>();
  auto start = Connect<StreamKind::kStart>(R"({"code":200,"result":"ignored"})");
  auto run = Connect<StreamKind::kRun>(R"({"code":200,"result":{"v":1}})");
  auto tag = Connect<StreamKind::kWriteTag>(R"({"code":200,"result":[true]})");
  auto batch = Connect<StreamKind::kBatchRun>(R"({"code":200,"result":"b"})");
  auto debug = Connect<StreamKind::kDebug>(R"({"code":200,"result":2.5})");
  auto proxy = Connect<StreamKind::kHttpProxy>(R"({"code":200,"result":null})");
  Context ctx;

  auto text = driver_.GrpcSchema(ctx, "p1", "modbus");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, "ok");

  // GrpcStart returns an Error alone, so the result in the answer has nowhere to go and a false
  // value means success.
  EXPECT_FALSE(driver_.GrpcStart(ctx, "p1", "s1", R"({"id":"s1"})"));
  ASSERT_EQ(start->Sent().size(), 1u);
  EXPECT_EQ(start->Sent()[0].config(), R"({"id":"s1"})");

  auto v = driver_.GrpcRun(ctx, "p1", "s1", "t1", "d1", "n1", R"({"cmd":1})");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, nlohmann::json({{"v", 1.0}}));
  // The comparison above cannot tell 1 from 1.0, since nlohmann treats them as equal. This line
  // pins down that the integer in the answer is read as a floating-point number.
  EXPECT_TRUE((*v)["v"].is_number_float());
  ASSERT_EQ(run->Sent().size(), 1u);
  // Sent() returns a temporary vector, so the element is copied out before that vector is
  // destroyed.
  const auto rq = run->Sent()[0];
  EXPECT_EQ(rq.tableid(), "t1");
  EXPECT_EQ(rq.id(), "d1");
  EXPECT_EQ(rq.serialno(), "n1");
  EXPECT_EQ(rq.command(), R"({"cmd":1})");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters. The third group starts at
  // index 8 + 1 + 4 + 1 = 14, and its first digit is the version.
  EXPECT_EQ(rq.request().size(), 36u);
  EXPECT_EQ(rq.request()[14], '4');  // version 4

  v = driver_.GrpcWriteTag(ctx, "p1", "s1", "t2", "d2", "n2", "w");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, nlohmann::json::array({true}));
  ASSERT_EQ(tag->Sent().size(), 1u);
  EXPECT_EQ(tag->Sent()[0].tableid(), "t2");
  EXPECT_EQ(tag->Sent()[0].command(), "w");
  EXPECT_TRUE(run->Sent().size() == 1u) << "a tag write went down the run stream";

  v = driver_.GrpcBatchRun(ctx, "p1", "s1", "t3", {"a", "b"}, "n3", "c");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, "b");
  ASSERT_EQ(batch->Sent().size(), 1u);
  EXPECT_EQ(batch->Sent()[0].id_size(), 2);
  EXPECT_EQ(batch->Sent()[0].id(1), "b");
  EXPECT_EQ(batch->Sent()[0].serialno(), "n3");

  // The control byte checks that debug data arrives unchanged, not just printable text.
  v = driver_.GrpcDebug(ctx, "p1", "s1", "raw\x01");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, 2.5);
  EXPECT_EQ(debug->Sent()[0].data(), "raw\x01");

  v = driver_.GrpcHttpProxy(ctx, "p1", "s1", "GET", R"({"A":["1"]})", "body");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // A null result under code 200 is a success whose value is JSON null, not a missing answer.
  EXPECT_TRUE(v->is_null());
  EXPECT_EQ(proxy->Sent()[0].type(), "GET");
  EXPECT_EQ(proxy->Sent()[0].headers(), R"({"A":["1"]})");
  EXPECT_EQ(proxy->Sent()[0].data(), "body");

  // An answered exchange must leave nothing waiting. Sizes cannot be negative, so one sum of zero
  // proves that these four tables are empty.
  EXPECT_EQ(record_->GetRunRequest().Size() + record_->GetStartRequest().Size() +
                record_->GetSchemaRequest().Size() + record_->GetDebugRequest().Size(),
            0u);
}

// Follows an exchange through its steps: finding the driver, finding the stream, sending. Each
// step fails with its own code, and the table of run requests must be empty after the later two.
TEST_F(Exchange, CodedFailuresOfTheCommonSteps) {
  Context ctx;
  // No driver process at all: the registry's error, nothing sent.
  Coded(driver_.GrpcRun(ctx, "p1", "s1", "", "", "", "").error(), model::kCodeServiceNotFound);

  // Connected, but without this stream.
  auto debug = Connect<StreamKind::kDebug>();
  Error err = driver_.GrpcRun(ctx, "p1", "s1", "", "", "", "").error();
  if (auto* re = Coded(err, kCodeNoStream)) {
    EXPECT_EQ(re->Message, kNoStream);
  }
  EXPECT_EQ(record_->GetRunRequest().Size(), 0u);

  // The send fails: its text, an empty message.
  auto run = Connect<StreamKind::kRun>();
  run->FailWith(errors::New("pipe broke"));
  err = driver_.GrpcRun(ctx, "p1", "s1", "", "", "", "").error();
  if (auto* re = Coded(err, kCodeSend)) {
    EXPECT_EQ(re->Message, "");
  }
  EXPECT_EQ(err.Text(), "pipe broke");
  EXPECT_EQ(record_->GetRunRequest().Size(), 0u);
}

// A context that has already ended sends nothing: its caller is told the request timed out,
// and a driver must not act on it after that.
TEST_F(Exchange, EndedContextSendsNothing) {
  // This sender would answer with success, so the timeout below can only come from the context
  // having ended.
  auto run = Connect<StreamKind::kRun>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = driver_.GrpcRun(ctx, "p1", "s1", "", "", "", "").error();
  if (auto* re = Coded(err, kCodeTimeout)) {
    EXPECT_EQ(re->Message, kTimeout);
  }
  EXPECT_TRUE(run->Sent().empty());
  EXPECT_EQ(record_->GetRunRequest().Size(), 0u);
}

// The background context never ends and no answer comes, so the end of the stream is the one thing
// that can release the call. The call blocks until then and therefore runs on a second thread.
TEST_F(Exchange, EndOfTheStreamEndsTheWait) {
  auto run = Connect<StreamKind::kRun>();
  run->AnswerWith([](const auto&) { return std::nullopt; });
  auto f = std::async(std::launch::async, [&] {
    return driver_.GrpcRun(Context::Background(), "p1", "s1", "", "", "", "").error();
  });
  while (run->Sent().empty()) std::this_thread::sleep_for(1ms);
  // By now the request has been recorded as sent, and a zero wait merely polls the future.
  EXPECT_NE(f.wait_for(0s), std::future_status::ready) << "the wait ended before the stream did";
  run->End();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // A stream that ends during the wait is reported with the same code as an ended context.
  Coded(f.get(), kCodeTimeout);
  EXPECT_EQ(record_->GetRunRequest().Size(), 0u);
}

// The schema request reports plain errors with its own texts.
TEST_F(Exchange, SchemaFailuresArePlainTexts) {
  Context ctx;
  Coded(driver_.GrpcSchema(ctx, "p1", "modbus").error(), model::kCodeServiceNotFound);
  // Connecting another kind of stream creates the record, so the next failure is the missing
  // schema stream rather than the missing driver.
  Connect<StreamKind::kRun>();
  Error err = driver_.GrpcSchema(ctx, "p1", "modbus").error();
  EXPECT_EQ(err.Text(), "服务为空");
  EXPECT_EQ(errors::AsResponse(err), nullptr);

  auto schema = Connect<StreamKind::kSchema>();
  // The text with a lone percent sign must come back as it is, which shows that a driver's message
  // is not used as a format string.
  struct Case {
    std::optional<std::string> doc;
    std::string want;  // error text; empty: success with "text"
  } cases[] = {
      {R"({"code":200,"result":"text"})", ""},
      {R"({"code":200})", "返回数据格式非字符串"},
      {R"({"code":200,"result":{"a":1}})", "返回数据格式非字符串"},
      {R"({"code":500,"error":"no 100%"})", "no 100%"},
      {R"({"code":"200"})", "序列化返回值错误, "},  // prefix; the decoder's text follows
      {"", "序列化返回值错误, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.value_or("<none>"));
    // The lambda refers to c, so it must not be called once c is gone. The next turn of the loop,
    // or the silent answer set below, replaces it before another request is sent.
    schema->AnswerWith([&](const auto&) { return c.doc; });
    auto r = driver_.GrpcSchema(ctx, "p1", "modbus");
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, "text");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::AsResponse(r.error()), nullptr);
    // A trailing space marks a prefix case. rfind with position 0 matches at the start alone, and
    // the size check demands that some decoder text follows.
    if (c.want.back() == ' ') {
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
      EXPECT_GT(r.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  schema->AnswerWith([](const auto&) { return std::nullopt; });
  EXPECT_EQ(driver_.GrpcSchema(ended, "p1", "modbus").error().Text(), "请求超时");
  // The failure is checked with ctx, which has not ended, so the send is reached and its text is
  // appended to the prefix.
  schema->FailWith(errors::New("gone"));
  EXPECT_EQ(driver_.GrpcSchema(ctx, "p1", "modbus").error().Text(), "请求错误, gone");
  EXPECT_EQ(record_->GetSchemaRequest().Size(), 0u);
}

}  // namespace
}  // namespace velqor::bll
