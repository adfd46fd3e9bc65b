// The failure of a statement that never reached the server: its connection broke before the
// statement could be sent (or, on MariaDB, before it was even prepared). Such a statement did
// not run and may run on another connection; any other failure may have run it. Adapters
// return it from Conn::Run, and the handle takes the cause out before anyone else sees it, so
// the store classifies the driver's own error as ever.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"

namespace velqor::service::reldb {

class UnsentError final : public errors::ErrorImpl {
 public:
  explicit UnsentError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  Error Unwrap() const override { return cause_; }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

inline Error Unsent(Error cause) { return Error(std::make_shared<UnsentError>(std::move(cause))); }

inline bool IsUnsent(const Error& err) { return dynamic_cast<const UnsentError*>(err.impl()) != nullptr; }

// The driver's error itself when err is an unsent failure, else err.
inline Error WithoutUnsent(const Error& err) {
  auto* u = dynamic_cast<const UnsentError*>(err.impl());
  return u ? u->cause() : err;
}

// The failure of a statement whose context ended after it went out and before the server
// answered: it may have run (a COMMIT may have stored its rows). Its cause is the context's
// error. Whoever must keep a record of what it wrote treats such a write as perhaps stored.
class OutcomeUnknownError final : public errors::ErrorImpl {
 public:
  explicit OutcomeUnknownError(Error cause) : cause_(std::move(cause)) {}
  // The context's own text: callers are answered as for any statement cut by their deadline.
  std::string Text() const override { return cause_.Text(); }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
};

inline Error OutcomeUnknown(Error cause) {
  return Error(std::make_shared<OutcomeUnknownError>(std::move(cause)));
}

// The cause when err itself is an outcome-unknown failure, else err.
inline Error WithoutOutcomeUnknown(const Error& err) {
  return dynamic_cast<const OutcomeUnknownError*>(err.impl()) ? err.Unwrap() : err;
}

// True when err, or an error in its cause chain, is an outcome-unknown failure.
inline bool IsOutcomeUnknown(const Error& err) { return err.As<OutcomeUnknownError>() != nullptr; }

}  // namespace velqor::service::reldb
