// Deep copy of a value through its JSON form: the source is encoded and decoded into the
// destination, so members are matched by JSON key (letter case aside) between unlike types.
#pragma once

#include "errors/format.h"
#include "json/json.h"

namespace velqor::json {

template <class Dst, class Src>
Error CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return errors::New("dst cannot be nil");
  if (src == nullptr) return errors::New("src cannot be nil");
  auto text = Marshal(*src);
  if (!text.ok()) return errors::Errorf("unable to marshal src: %s", text.error().Text());
  if (Error e = Unmarshal(*text, *dst)) return errors::Errorf("unable to unmarshal into dst: %s", e.Text());
  return {};
}

}  // namespace velqor::json
