// Key pairs for tests, made by the openssl command in a fresh directory: a PKCS#1 private key
// of the given size, its public key, and the same private key in PKCS#8 form; and a
// self-signed certificate.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velqor::service::rsa::testing {

struct KeyFiles {
  std::string dir;
  std::string private_path;  // PKCS#1
  std::string private_pem;
  std::string public_pem;
  std::string pkcs8_pem;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty private_pem when openssl failed.
inline KeyFiles MakeKeys(int bits) {
  KeyFiles k;
  char tmpl[] = "/tmp/rsa-keys.XXXXXX";
  if (!mkdtemp(tmpl)) return k;
  k.dir = tmpl;
  k.private_path = k.dir + "/key.pem";
  std::string cmd = "openssl genrsa -traditional -out " + k.private_path + " " +
                    std::to_string(bits) + " 2>/dev/null && openssl rsa -in " + k.private_path +
                    " -pubout -out " + k.dir + "/pub.pem 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in " +
                    k.private_path + " -out " + k.dir + "/key8.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return k;
  k.private_pem = ReadText(k.private_path);
  k.public_pem = ReadText(k.dir + "/pub.pem");
  k.pkcs8_pem = ReadText(k.dir + "/key8.pem");
  return k;
}

inline void RemoveKeys(const KeyFiles& k) {
  if (!k.dir.empty()) std::filesystem::remove_all(k.dir);
}

// The PEM texts only: the files are removed at once, so a suite that keeps its keys for the
// life of the process leaves no directory behind (every test case is a process of its own).
inline KeyFiles MakePemKeys(int bits) {
  KeyFiles k = MakeKeys(bits);
  RemoveKeys(k);
  k.dir.clear();
  k.private_path.clear();
  return k;
}

// A self-signed certificate for 127.0.0.1 and its key (PEM files), for servers reached over
// https in tests. Empty cert when openssl failed; remove dir when done.
struct TlsFiles {
  std::string dir, cert, key;
};

inline TlsFiles MakeCertificate() {
  TlsFiles t;
  char tmpl[] = "/tmp/tls-cert.XXXXXX";
  if (!mkdtemp(tmpl)) return t;
  t.dir = tmpl;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + t.dir + "/key.pem -out " +
                    t.dir + "/cert.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return t;
  t.cert = t.dir + "/cert.pem";
  t.key = t.dir + "/key.pem";
  return t;
}

}  // namespace velqor::service::rsa::testing
