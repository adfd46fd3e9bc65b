// For tests of code that makes spans: a process-wide tracer provider over an exporter that
// keeps every span in memory. Not part of the library.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "service/trace/trace.h"

namespace velqor::service::trace::testing {

// Installs its provider while it lives (one at a time: the provider is process-wide).
class SpanRecorder {
 public:
  SpanRecorder() : provider_(std::make_shared<TracerProvider>(exporter_, ProviderOptions{})) {
    SetTracerProvider(provider_);
  }
  ~SpanRecorder() {
    SetTracerProvider(nullptr);
    (void)provider_->Shutdown(Context());
  }
  SpanRecorder(const SpanRecorder&) = delete;
  SpanRecorder& operator=(const SpanRecorder&) = delete;

  // Every span ended so far, in the order they ended.
  std::vector<SpanData> Spans() {
    (void)provider_->ForceFlush(Context());
    std::lock_guard lk(exporter_->mu);
    return exporter_->spans;
  }

 private:
  struct Memory final : Exporter {
    std::mutex mu;
    std::vector<SpanData> spans;
    Error Export(const std::vector<SpanData>& batch) override {
      std::lock_guard lk(mu);
      spans.insert(spans.end(), batch.begin(), batch.end());
      return {};
    }
  };
  std::shared_ptr<Memory> exporter_ = std::make_shared<Memory>();
  std::shared_ptr<TracerProvider> provider_;
};

}  // namespace velqor::service::trace::testing
