// libFuzzer entry: query documents into the translator; any break of the property aborts.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "service/reldb/fuzz/query_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = velqor::service::reldb::fuzz::CheckQueryDocument(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "query translator property broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
