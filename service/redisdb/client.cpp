/*
 * Turns typed Redis calls into argument lists, hands them to an Executor and converts the replies
 * to C++ types. CommandClient does this for both kinds of client, which differ in their executor
 * and in whether DEL and EXISTS are split by cluster slot. A Pipeline queues commands and sends
 * them together on Exec, through the executor it shares with the client that made it. The unlock
 * script is run by its digest first and by its text only when the server lacks it. NewClient picks
 * the kind of client from the settings; NewRedisDB also sets timeouts, pings the server and pairs
 * the client with a function that closes it.
 */
#include <algorithm>

#include <openssl/evp.h>

#include "errors/format.h"
#include "errors/text.h"
#include "logger/logger.h"
#include "service/redisdb/executor.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::redisdb {

namespace {

// Deletes the key only while it still holds the caller's value, so a lock that expired and
// was taken by someone else is not released by its former owner.
constexpr const char* kUnlockScript =
    "if redis.call(\"get\", KEYS[1]) == ARGV[1] then\n"
    "  return redis.call(\"del\", KEYS[1])\n"
    "else\n"
    "  return 0\n"
    "end\n";

// Redis names a cached script by the SHA-1 of its text in hex, so this must be taken over exactly
// the bytes that EVAL sends. The buffer has room for the longest digest; `len` tells how much was
// filled, 20 bytes for SHA-1, which gives 40 hex digits.
std::string Sha1Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
  return text::EncodeHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// An empty list of keys gives the bare command name, which Redis answers with an error about the
// number of arguments.
Cmd KeysCmd(const char* name, const std::vector<std::string>& keys) {
  Cmd c;
  c.args.reserve(keys.size() + 1);
  c.args.emplace_back(name);
  c.args.insert(c.args.end(), keys.begin(), keys.end());
  return c;
}

// The order is name, key, fields, as HDEL and HMGET expect it.
Cmd KeyFieldsCmd(const char* name, const std::string& key, const std::vector<std::string>& fields) {
  Cmd c;
  c.args.reserve(fields.size() + 2);
  c.args.emplace_back(name);
  c.args.push_back(key);
  c.args.insert(c.args.end(), fields.begin(), fields.end());
  return c;
}

// Each field is followed at once by its value, as HSET and HMSET read them in pairs: two fields
// make six arguments with the name and the key.
Cmd KeyValuesCmd(const char* name, const std::string& key, const FieldValues& values) {
  Cmd c;
  c.args.reserve(2 * values.size() + 2);
  c.args.emplace_back(name);
  c.args.push_back(key);
  for (const auto& [f, v] : values) {
    c.args.push_back(f);
    c.args.push_back(v);
  }
  return c;
}

// Only a positive expiration is sent. Zero or a negative one gives a plain SET, after which the
// key has no expiry, even if it had one before. With 1500ms and nx the command is SET key value PX
// 1500 NX.
Cmd SetCmd(const std::string& key, const std::string& value, std::chrono::milliseconds exp,
           bool nx) {
  Cmd c{{"SET", key, value}};
  if (exp.count() > 0) {
    c.args.emplace_back("PX");
    c.args.push_back(std::to_string(exp.count()));
  }
  if (nx) c.args.emplace_back("NX");
  return c;
}

}  // namespace

// ---- Script ----

Script::Script(std::string source) : src_(std::move(source)), sha_(Sha1Hex(src_)) {}

// Built on the first call, so the digest is computed once; C++ guarantees that concurrent first
// calls see one finished object.
const Script& UnlockScript() {
  static const Script kScript(kUnlockScript);
  return kScript;
}

namespace {
// Lays out EVAL and EVALSHA alike: verb, text or digest, number of keys, keys, arguments. The
// number tells Redis where KEYS ends and ARGV begins.
Cmd ScriptCmd(const char* verb, const std::string& body, const std::vector<std::string>& keys,
              const std::vector<std::string>& args) {
  Cmd c;
  c.args.reserve(3 + keys.size() + args.size());
  c.args.emplace_back(verb);
  c.args.push_back(body);
  c.args.push_back(std::to_string(keys.size()));
  c.args.insert(c.args.end(), keys.begin(), keys.end());
  c.args.insert(c.args.end(), args.begin(), args.end());
  // The position of the first key in the arguments: in EVALSHA, digest, "1", k it is 3. Zero
  // stands for a command without a key, as in Ping.
  c.key = keys.empty() ? 0 : 3;
  return c;
}
}  // namespace

// Works only on a server that has the script cached; otherwise the reply is a NOSCRIPT error,
// which RunScript handles.
Cmd Script::EvalSha(const std::vector<std::string>& keys, const std::vector<std::string>& args) const {
  return ScriptCmd("EVALSHA", sha_, keys, args);
}

// Carries the whole text. Redis caches a script it has run through EVAL, so later EvalSha calls to
// that server find it.
Cmd Script::Eval(const std::vector<std::string>& keys, const std::vector<std::string>& args) const {
  return ScriptCmd("EVAL", src_, keys, args);
}

// ---- Pipeline ----

size_t Pipeline::Do(Cmd cmd) {
  cmds_.push_back(std::move(cmd));
  // The command's place in the current batch, counted from 0 and starting again after Exec.
  return cmds_.size() - 1;
}
// Queued as one command, without the split by slot that CountKeys makes, so on a cluster these
// keys have to share a slot. The same goes for Exists.
size_t Pipeline::Del(const std::vector<std::string>& keys) { return Do(KeysCmd("DEL", keys)); }
size_t Pipeline::Exists(const std::vector<std::string>& keys) { return Do(KeysCmd("EXISTS", keys)); }
size_t Pipeline::Get(const std::string& key) { return Do(Cmd{{"GET", key}}); }
size_t Pipeline::HDel(const std::string& key, const std::vector<std::string>& fields) {
  return Do(KeyFieldsCmd("HDEL", key, fields));
}
size_t Pipeline::HGet(const std::string& key, const std::string& field) {
  return Do(Cmd{{"HGET", key, field}});
}
size_t Pipeline::HGetAll(const std::string& key) { return Do(Cmd{{"HGETALL", key}}); }
size_t Pipeline::HMGet(const std::string& key, const std::vector<std::string>& fields) {
  return Do(KeyFieldsCmd("HMGET", key, fields));
}
size_t Pipeline::HMSet(const std::string& key, const FieldValues& values) {
  return Do(KeyValuesCmd("HMSET", key, values));
}
size_t Pipeline::HSet(const std::string& key, const FieldValues& values) {
  return Do(KeyValuesCmd("HSET", key, values));
}
size_t Pipeline::HSetNX(const std::string& key, const std::string& field, const std::string& value) {
  return Do(Cmd{{"HSETNX", key, field, value}});
}
size_t Pipeline::Set(const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) {
  return Do(SetCmd(key, value, expiration, false));
}
// Differs from Set by NX alone: the value and its expiry are written only when the key does not
// exist yet.
size_t Pipeline::SetNX(const std::string& key, const std::string& value,
                       std::chrono::milliseconds expiration) {
  return Do(SetCmd(key, value, expiration, true));
}

// The queue is emptied before the batch runs, so the pipeline can be filled again afterwards, and
// a failed Exec leaves nothing behind that the next one would send a second time.
Result<std::vector<Reply>> Pipeline::Exec(const Context& ctx) {
  std::vector<Cmd> cmds;
  cmds.swap(cmds_);
  return Run(ctx, std::move(cmds));
}

namespace detail {

// Holds the executor by shared pointer, so it stays usable after the client object is gone, but
// not after that client's Close, which closes this same executor.
class ExecPipeline final : public Pipeline {
 public:
  ExecPipeline(std::shared_ptr<Executor> exec, bool tx) : exec_(std::move(exec)), tx_(tx) {}

 protected:
  Result<std::vector<Reply>> Run(const Context& ctx, std::vector<Cmd> cmds) override {
    // ProcessTx is for TxPipeline, Process for a plain Pipeline; the queued commands are the same
    // in both cases.
    return tx_ ? exec_->ProcessTx(ctx, cmds) : exec_->Process(ctx, cmds);
  }

 private:
  std::shared_ptr<Executor> exec_;
  bool tx_;
};

// EVALSHA first; the script text is sent only to a server that does not know it yet.
Result<Reply> RunScript(Executor& exec, const Context& ctx, const Script& script,
                        const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  auto r = exec.Process(ctx, {script.EvalSha(keys, args)});
  // A failure to get a reply ends here and is not retried, since the script may have run already.
  VELQOR_RETURN_IF_ERROR(r);
  // Other error replies are handed back as a Reply, so the caller has to look at IsError itself.
  if (!r->front().ErrorIs("NOSCRIPT")) return std::move(r->front());
  // NOSCRIPT means that nothing was run, so sending the script again cannot carry it out twice.
  r = exec.Process(ctx, {script.Eval(keys, args)});
  VELQOR_RETURN_IF_ERROR(r);
  return std::move(r->front());
}

// The typed operations over an executor; the two kinds of client differ only in it.
class CommandClient : public Client {
 public:
  // split_keys is true for a cluster. The unlock script is copied into the client together with
  // its digest.
  CommandClient(std::shared_ptr<Executor> exec, bool split_keys)
      : exec_(std::move(exec)), split_keys_(split_keys), script_(UnlockScript()) {}

  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override {
    return CountKeys(ctx, "DEL", keys);
  }
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    return CountKeys(ctx, "EXISTS", keys);
  }
  Result<std::string> Get(const Context& ctx, const std::string& key) override {
    return Typed(ctx, Cmd{{"GET", key}}, AsString);
  }
  Result<int64_t> HDel(const Context& ctx, const std::string& key,
                       const std::vector<std::string>& fields) override {
    return Typed(ctx, KeyFieldsCmd("HDEL", key, fields), AsInt);
  }
  Result<std::string> HGet(const Context& ctx, const std::string& key,
                           const std::string& field) override {
    return Typed(ctx, Cmd{{"HGET", key, field}}, AsString);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                     const std::string& key) override {
    return Typed(ctx, Cmd{{"HGETALL", key}}, AsStringMap);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(
      const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override {
    return Typed(ctx, KeyFieldsCmd("HMGET", key, fields), AsOptionalStrings);
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override {
    return Typed(ctx, KeyValuesCmd("HMSET", key, values), AsBool);
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override {
    return Typed(ctx, KeyValuesCmd("HSET", key, values), AsInt);
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override {
    return Typed(ctx, Cmd{{"HSETNX", key, field, value}}, AsBool);
  }
  std::unique_ptr<redisdb::Pipeline> Pipeline() override {
    return std::make_unique<ExecPipeline>(exec_, false);
  }
  Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                          std::chrono::milliseconds expiration) override {
    return Typed(ctx, SetCmd(key, value, expiration, false), AsString);
  }
  // When the key already exists, Redis answers SET with NX by nil instead of OK, and AsBool turns
  // either into the result.
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) override {
    return Typed(ctx, SetCmd(key, value, expiration, true), AsBool);
  }
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override {
    return std::make_unique<ExecPipeline>(exec_, true);
  }
  // `value` must be the one the key was set with. When the key is gone or holds another value the
  // script returns 0, which is not looked at, so the call still succeeds and the caller cannot
  // tell the cases apart.
  Error Unlock(const Context& ctx, const std::string& key, const std::string& value) override {
    auto r = RunScript(*exec_, ctx, script_, {key}, {value});
    VELQOR_RETURN_IF_ERROR(r);
    if (r->IsError()) return errors::New(r->str);
    return {};
  }
  Error Ping(const Context& ctx) override {
    // The 0 marks a command without a key.
    auto r = One(ctx, Cmd{{"PING"}, 0});
    VELQOR_RETURN_IF_ERROR(r);
    // An error sent by the server, such as a demand for a password, arrives as a reply and not as
    // a failed Result, so both have to be checked.
    if (r->IsError()) return errors::New(r->str);
    return {};
  }
  Error Close() override { return exec_->Close(); }
  PoolStats Stats() const override { return exec_->Stats(); }

 private:
  // Sends a batch of one; front() relies on the executor giving one reply for each command.
  Result<Reply> One(const Context& ctx, Cmd cmd) {
    auto r = exec_->Process(ctx, {std::move(cmd)});
    VELQOR_RETURN_IF_ERROR(r);
    return std::move(r->front());
  }
  // Reports a failed exchange itself and leaves the reply, error replies included, to `convert`.
  // The return type is that of `convert`, which has to be a Result so that the macro can return an
  // error through it.
  template <class F>
  auto Typed(const Context& ctx, Cmd cmd, F convert) -> decltype(convert(std::declval<Reply>())) {
    auto r = One(ctx, std::move(cmd));
    VELQOR_RETURN_IF_ERROR(r);
    return convert(*r);
  }
  Result<int64_t> CountKeys(const Context& ctx, const char* name,
                            const std::vector<std::string>& keys) {
    // An empty list also goes this way, so the server gets to refuse it; split by slot it would
    // make an empty batch.
    if (!split_keys_ || keys.size() < 2) return Typed(ctx, KeysCmd(name, keys), AsInt);
    // A cluster refuses one command over keys of several slots: one command per slot, summed.
    std::map<uint16_t, std::vector<std::string>> by_slot;
    // Equal keys fall into the same slot and stay in the same command, so EXISTS still counts a
    // repeated key each time it is named.
    for (const std::string& k : keys) by_slot[KeySlot(k)].push_back(k);
    std::vector<Cmd> cmds;
    for (const auto& [slot, ks] : by_slot) cmds.push_back(KeysCmd(name, ks));
    // One batch, but separate commands: the count is not a snapshot over all slots. Three keys,
    // two of them in one slot, give two replies, for instance 2 and 1, summed to 3.
    auto r = exec_->Process(ctx, cmds);
    VELQOR_RETURN_IF_ERROR(r);
    int64_t sum = 0;
    for (const Reply& reply : *r) {
      auto n = AsInt(reply);
      // The first error reply ends the count, though DEL may already have removed keys in other
      // slots.
      VELQOR_RETURN_IF_ERROR(n);
      sum += *n;
    }
    return sum;
  }

  std::shared_ptr<Executor> exec_;
  const bool split_keys_;
  const Script script_;
};

// The single-node client.
class RedisClient final : public CommandClient {
 public:
  RedisClient(std::string addr, Options opts)
      : CommandClient(std::make_shared<SingleExecutor>(std::move(addr), std::move(opts)), false) {}
};

// The cluster client.
class RedisClusterClient final : public CommandClient {
 public:
  RedisClusterClient(std::vector<std::string> addrs, Options opts)
      : CommandClient(std::make_shared<ClusterExecutor>(std::move(addrs), std::move(opts)), true) {}
};

}  // namespace detail

// A password or pool size in the settings replaces the one in `opts`; an empty password or a pool
// size of zero or less leaves it as it was.
Result<std::shared_ptr<Client>> NewClient(const Redis& cfg, Options opts) {
  if (!cfg.Password.empty()) opts.password = cfg.Password;
  if (cfg.PoolSize > 0) opts.pool_size = static_cast<int>(cfg.PoolSize);
  // Compared without regard to case; any other Type, an empty one included, gives a single-node
  // client.
  if (text::AsciiUpper(cfg.Type) == "CLUSTER") {
    opts.db = 0;  // a cluster has only database 0
    return std::shared_ptr<Client>(std::make_shared<detail::RedisClusterClient>(cfg.Addrs, opts));
  }
  // Must come before front(), which is undefined on an empty vector. Of several addresses the
  // single-node client uses only the first.
  if (cfg.Addrs.empty()) return errors::New("redis: no address in the Redis settings (Addrs)");
  return std::shared_ptr<Client>(std::make_shared<detail::RedisClient>(cfg.Addrs.front(), opts));
}

// Gives back a client that has answered a ping, or an error. The caller has to run the clean
// function that comes with it to close the connections.
Result<Started<std::shared_ptr<Client>>> NewRedisDB(const Redis& cfg) {
  Options opts;
  opts.dial_timeout = opts.read_timeout = opts.write_timeout = std::chrono::seconds(10);
  auto made = NewClient(cfg, opts);
  VELQOR_RETURN_IF_ERROR(made);
  std::shared_ptr<Client> client = std::move(made.value());
  if (Error err = client->Ping(Context::Background())) {
    // The ping failure is the one to report; closing an unused client has nothing to add.
    errors::IgnoreError(client->Close());
    return errors::Errorf("Redis客户端Ping错误: %+v", err);
  }
  // Captures the shared pointer by value, so the client lives at least as long as this function.
  // It has no result to return, so a failed close is logged.
  CleanFunc clean = [client] {
    if (Error err = client->Close()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), err)).Errorf("关闭redis错误");
    }
  };
  return Started<std::shared_ptr<Client>>{client, std::move(clean)};
}

}  // namespace velqor::service::redisdb
