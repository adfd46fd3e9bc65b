#include "errors/clip.h"

#include <algorithm>

namespace velqor::text {

std::string Clipped(std::string_view text, size_t max, size_t total) {
  if (text.size() <= max && total <= text.size()) return std::string(text);
  size_t cut = std::min(max, text.size());
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(std::max(total, text.size()));
  out += " bytes)";
  return out;
}

}  // namespace velqor::text
