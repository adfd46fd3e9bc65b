// A TLS listener on loopback that hands each connection's plain bytes to a backend port, so a
// plain-HTTP stand-in can be reached over https with a certificate of the test's own.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"

namespace velqor::tools::fakeoperation {

class TlsFront {
 public:
  // cert_file and key_file: PEM files; backend_port: where the plain server listens.
  TlsFront(std::string cert_file, std::string key_file, int backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  Error Start();
  void Stop();
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::tools::fakeoperation
