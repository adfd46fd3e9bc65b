// Test helpers: raw HTTP over loopback sockets, for requests that a client library would not
// send (bodies announced and never sent, bodies sent in parts, chosen source addresses).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velqor::testsupport {

// A connection to 127.0.0.1:port from the loopback address `from` (any of 127/8); -1 when it
// fails.
inline int ConnectFrom(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// True once a whole answer (head and a Content-Length body) is in `s`.
inline bool WholeAnswer(const std::string& s) {
  size_t head = s.find("\r\n\r\n");
  if (head == std::string::npos) return false;
  size_t cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > head) return true;
  return s.size() >= head + 4 + std::stoul(s.substr(cl + 16));
}

// A whole answer, or the head of an interim "100 Continue".
inline bool AnswerOrContinue(const std::string& s) {
  if (s.rfind("HTTP/1.1 100", 0) == 0) return s.find("\r\n\r\n") != std::string::npos;
  return WholeAnswer(s);
}

// Reads from fd until `want` holds on what has arrived, the peer closes, or the wait ends.
inline std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& want = WholeAnswer,
                             int wait_ms = 10000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!want(got)) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The status of the answer in `s`; 0 when there is none.
inline int StatusOf(const std::string& s) {
  if (s.rfind("HTTP/1.1 ", 0) != 0 || s.size() < 12) return 0;
  return std::atoi(s.substr(9, 3).c_str());
}

// True when the peer ended the connection within the wait (what it still sent is skipped).
inline bool ClosedByPeer(int fd, int wait_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char b[4096];
    if (::recv(fd, b, sizeof b, 0) <= 0) return true;
  }
}

// The head of a POST to `path` that announces `length` body bytes.
inline std::string PostHead(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "\r\n";
}

}  // namespace velqor::testsupport
