// How a client reaches its servers: one node, or the nodes of a cluster by hash slot.
// Internal to the module; the typed operations of Client sit on top of it.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/redisdb/redisdb.h"

namespace velqor::service::redisdb::detail {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs the commands and gives their replies in order.
  virtual Result<std::vector<Reply>> Process(const Context& ctx, const std::vector<Cmd>& cmds) = 0;
  // Runs the commands as one MULTI ... EXEC transaction.
  virtual Result<std::vector<Reply>> ProcessTx(const Context& ctx, const std::vector<Cmd>& cmds) = 0;
  virtual Error Close() = 0;
  virtual PoolStats Stats() const = 0;
};

// The replies of [MULTI, n commands, EXEC] turned into the n results of the transaction.
Result<std::vector<Reply>> TxResults(std::vector<Reply> replies, size_t n);

class SingleExecutor final : public Executor {
 public:
  SingleExecutor(std::string addr, Options opts);
  Result<std::vector<Reply>> Process(const Context& ctx, const std::vector<Cmd>& cmds) override;
  Result<std::vector<Reply>> ProcessTx(const Context& ctx, const std::vector<Cmd>& cmds) override;
  Error Close() override;
  PoolStats Stats() const override { return pool_->Stats(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::atomic<bool> closed_{false};
};

// Routes each command to the master that serves its key's slot, after the slot map read with
// CLUSTER SLOTS. MOVED updates the map and retries on the named node; ASK retries once on the
// named node after ASKING, without touching the map.
class ClusterExecutor final : public Executor {
 public:
  static constexpr int kMaxRedirects = 5;
  static constexpr size_t kSlots = 16384;

  ClusterExecutor(std::vector<std::string> seeds, Options opts);
  Result<std::vector<Reply>> Process(const Context& ctx, const std::vector<Cmd>& cmds) override;
  Result<std::vector<Reply>> ProcessTx(const Context& ctx, const std::vector<Cmd>& cmds) override;
  Error Close() override;
  PoolStats Stats() const override;

  // The address the slot map names for a slot (empty when unknown); for tests.
  std::string AddrOfSlot(uint16_t slot) const;

 private:
  struct Node {
    std::string addr;
    std::shared_ptr<Pool> pool;
  };
  using NodePtr = std::shared_ptr<Node>;

  NodePtr NodeAt(const std::string& addr);
  NodePtr NodeOf(const Cmd& cmd) const;
  NodePtr AnyNode() const;
  void SetSlot(uint16_t slot, NodePtr node);
  // Reads the slot map again when it is marked stale (or force).
  Error Reload(const Context& ctx, bool force);
  // A MOVED or ASK reply's target; empty host means the host of the node that answered.
  NodePtr RedirectTarget(const Reply& r, const Node& from, uint16_t* slot);

  const std::vector<std::string> seeds_;
  const Options opts_;
  mutable std::shared_mutex mu_;
  std::vector<NodePtr> slots_;              // by slot; null where no master is known
  std::map<std::string, NodePtr> nodes_;    // every node seen, by address
  std::atomic<bool> stale_{true};
  std::atomic<bool> closed_{false};
  std::mutex reload_mu_;
};

}  // namespace velqor::service::redisdb::detail
