/*
 * Spreads Redis commands over a fixed list of independent instances, choosing the instance from
 * the command's key. Do picks a shard through ShardFor and runs the command on that shard's pool;
 * RunScript goes through Do for both of its attempts. The shard list is filled in the constructor
 * and not changed afterwards, so lookups take no lock, and closed_ alone tells whether commands
 * are still accepted.
 */
#include "errors/format.h"
#include "logger/logger.h"
#include "service/redisdb/redisdb.h"

namespace velqor::service::redisdb {

namespace {

uint64_t Fnv1a(std::string_view s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// splitmix64's finaliser: spreads the combined hash over all bits.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Only the text between the first '{' and the next '}' is hashed, so "{u1}:a" and "{u1}:b" share a
// shard. An unclosed brace or an empty "{}" makes the whole key count.
std::string_view HashTag(std::string_view key) {
  size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

const Error& ErrNoShards() {
  static const Error kErr = errors::New("redis: all ring shards are down");
  return kErr;
}

}  // namespace

Ring::Ring(const std::vector<std::string>& addrs, const Options& opts) {
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::string name = std::to_string(i);
    // seeds_[i] belongs to shards_[i], and ShardFor indexes both. The name is hashed before the
    // next line moves it away.
    seeds_.push_back(Fnv1a(name));
    shards_.push_back(Shard{std::move(name), Pool::Make(addrs[i], opts)});
  }
}

Ring::~Ring() {
  for (Shard& s : shards_) s.pool->Close();
}

const Ring::Shard* Ring::ShardFor(std::string_view key) const {
  // Rendezvous hashing over the shard names: a key moves only when its own shard's name
  // leaves the ring, and addresses can change without moving any key.
  const Shard* best = nullptr;
  uint64_t best_score = 0;
  uint64_t kh = Fnv1a(HashTag(key));
  for (size_t i = 0; i < shards_.size(); ++i) {
    uint64_t score = Mix(kh ^ seeds_[i]);
    // Testing best first lets a score of 0 win; on a tie the lower index stays.
    if (!best || score > best_score) {
      best = &shards_[i];
      best_score = score;
    }
  }
  return best;
}

Result<Reply> Ring::Do(const Context& ctx, const Cmd& cmd) {
  if (closed_.load()) return ErrClosed();
  // cmd.key is an index into args. Position 0 or one past the end means no key, and the first
  // shard serves.
  const Shard* s = (cmd.key == 0 || cmd.key >= cmd.args.size())
                       ? (shards_.empty() ? nullptr : &shards_.front())
                       : ShardFor(cmd.args[cmd.key]);
  if (!s) return ErrNoShards();
  return s->pool->Do(ctx, cmd.args);
}

Result<Reply> Ring::RunScript(const Context& ctx, const Script& script,
                              const std::vector<std::string>& keys,
                              const std::vector<std::string>& args) {
  auto r = Do(ctx, script.EvalSha(keys, args));
  // NOSCRIPT means that the script did not run, so sending its full text cannot run it twice.
  if (!r.ok() || !r->ErrorIs("NOSCRIPT")) return r;
  return Do(ctx, script.Eval(keys, args));
}

Error Ring::Close() {
  if (closed_.exchange(true)) return ErrClosed();
  for (Shard& s : shards_) s.pool->Close();
  return {};
}

Result<Started<std::shared_ptr<Ring>>> NewRing(const RateLimiter& limiter, const Redis& cfg) {
  // The cleanup is callable even when no ring is made.
  if (!limiter.Enable) return Started<std::shared_ptr<Ring>>{nullptr, [] {}};
  Options opts;
  opts.password = cfg.Password;
  opts.db = static_cast<int>(limiter.RedisDB);
  auto ring = std::make_shared<Ring>(cfg.Addrs, opts);
  CleanFunc clean = [ring] {
    if (Error err = ring->Close()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), err))
          .Errorf("关闭redis ring错误");
    }
  };
  return Started<std::shared_ptr<Ring>>{ring, std::move(clean)};
}

}  // namespace velqor::service::redisdb
