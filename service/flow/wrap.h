// An error with a formatted text that keeps its cause, so that callers can still test for the
// cause (a "%w" in the texts of the triggers).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "errors/format.h"

namespace velqor::service::flow {

class TextWrapped final : public errors::ErrorImpl {
 public:
  TextWrapped(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

template <class... Args>
Error Wrapf(const Error& cause, std::string_view format, const Args&... args) {
  return Error(std::make_shared<TextWrapped>(Sprintf(format, args...), cause));
}

}  // namespace velqor::service::flow
