#include "base/stacktrace/stacktrace.h"

#include <execinfo.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/stacktrace/frame.hpp>

#include "base/stacktrace/throw_record.h"

namespace velqor::stacktrace {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Where a source file named in the debug information is. A relative name is relative to the
// directory the compiler ran in, which the symboliser does not tell: the process's working
// directory is tried, then every directory above the program's own, so that a program run
// from inside its build tree finds the sources beside that tree.
std::string Locate(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(file);
  if (p.is_absolute() || fs::exists(p, ec)) return file;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty(); dir = dir.parent_path()) {
    fs::path candidate = (dir / p).lexically_normal();
    if (fs::exists(candidate, ec)) return candidate.string();
    if (dir == dir.root_path()) break;
  }
  return file;
}

// Lines of one source file; empty with ok=false when it cannot be read.
struct SourceFile {
  std::string name;  // as the debug information gives it
  std::string path;  // where it was found
  bool ok = false;
  std::vector<std::string> lines;

  void Load(const std::string& n) {
    name = n;
    path = Locate(n);
    lines.clear();
    std::ifstream in(path);
    ok = static_cast<bool>(in);
    for (std::string l; ok && std::getline(in, l);) lines.push_back(std::move(l));
  }
};

// The frames from the one whose return address is `from` on; all of them when it is not
// among them. Starting at a known return address leaves out the stack walk's own frames,
// however many the platform (or a sanitizer's wrapper) adds.
std::vector<void*> From(void* const* frames, int n, void* from) {
  int start = 0;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == from) {
      start = i;
      break;
    }
  }
  return std::vector<void*>(frames + start, frames + n);
}

std::string Hex(uintptr_t v) {
  char buf[2 + 2 * sizeof v + 1];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

}  // namespace

std::string Format(const std::vector<void*>& frames) {
  std::string out;
  SourceFile src;
  for (void* pc : frames) {
    // A return address points after its call; the call's own line is one byte earlier.
    auto addr = reinterpret_cast<uintptr_t>(pc);
    boost::stacktrace::frame f(reinterpret_cast<const void*>(addr > 0 ? addr - 1 : addr));
    std::string file = f.source_file();
    size_t line = f.source_line();
    if (file.empty()) {
      out += "???:0 (" + Hex(addr) + ")\n";
      continue;
    }
    if (src.name != file) src.Load(file);
    out += (src.ok ? src.path : file) + ":" + std::to_string(line) + " (" + Hex(addr) + ")\n";
    if (!src.ok) continue;
    std::string name = f.name();
    std::string text = line >= 1 && line <= src.lines.size() ? Trim(src.lines[line - 1]) : "???";
    out += "\t" + (name.empty() ? std::string("???") : name) + ": " + text + "\n";
  }
  return out;
}

[[gnu::noinline]] std::string CaughtStack(const void* thrown) {
  const detail::ThrowRecord& r = detail::LastThrow();
  if (r.n > 0 && (thrown == nullptr || thrown == r.object)) {
    return Format(From(r.frames, r.n, r.site));
  }
  void* here[detail::kMaxThrowFrames];
  int n = backtrace(here, detail::kMaxThrowFrames);
  return Format(From(here, n, __builtin_return_address(0)));
}

}  // namespace velqor::stacktrace
