// The framework settings shared by every service of the platform (the `App` section of a
// service's settings record). Keys are the member names, matched without regard to case; in
// JSON they are the member names too, except inside API, which keeps the platform API
// client's lower-camel keys. Members flagged json::Secret are masked wherever settings are
// printed. Defaults are applied by the modules that read a member, not here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record.h"
#include "logger/logger.h"
#include "service/config/decode.h"
#include "service/reldb/settings.h"

namespace velqor::service::config {

using json::Secret;
using StringMap = std::map<std::string, std::string>;

struct Etcd {
  std::vector<std::string> Endpoints;  // empty: no configuration centre, no etcd client
  int64_t DialTimeout = 0;             // seconds
  std::string Username;
  std::string Password;
  Duration AutoSyncInterval{0};  // member-list refresh; 0 leaves it off
  VELQOR_FIELDS(Etcd, VELQOR_F(Endpoints, "Endpoints"), VELQOR_F(DialTimeout, "DialTimeout"),
                VELQOR_F(Username, "Username"), VELQOR_F(Password, "Password", Secret),
                VELQOR_F(AutoSyncInterval, "AutoSyncInterval"))
};

struct Captcha {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  VELQOR_FIELDS(Captcha, VELQOR_F(Store, "Store"), VELQOR_F(Length, "Length"),
                VELQOR_F(Width, "Width"), VELQOR_F(Height, "Height"), VELQOR_F(RedisDB, "RedisDB"),
                VELQOR_F(RedisPrefix, "RedisPrefix"))
};

// The relational store (key "reldb"), declared by the store.
using MySQL = reldb::MySQL;
using Postgres = reldb::Postgres;
using Sqlite3 = reldb::Sqlite3;
using Reldb = reldb::DBConfig;

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;  // seconds
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  VELQOR_FIELDS(JWTAuth, VELQOR_F(Enable, "Enable"), VELQOR_F(SigningMethod, "SigningMethod"),
                VELQOR_F(SigningKey, "SigningKey", Secret), VELQOR_F(Expired, "Expired"),
                VELQOR_F(Store, "Store"), VELQOR_F(FilePath, "FilePath"),
                VELQOR_F(RedisDB, "RedisDB"), VELQOR_F(RedisPrefix, "RedisPrefix"))
};

struct Redis {
  std::string Type;  // "CLUSTER" in any case: a cluster; else one node
  std::vector<std::string> Addrs;
  std::string Password;
  int64_t PoolSize = 0;
  VELQOR_FIELDS(Redis, VELQOR_F(Type, "Type"), VELQOR_F(Addrs, "Addrs"),
                VELQOR_F(Password, "Password", Secret), VELQOR_F(PoolSize, "PoolSize"))
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;  // seconds running requests get at a stop; 0: 10
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  int64_t MaxConnections = 0;  // open connections at most; 0: base/descriptors.h
  int64_t MaxBodyMemory = 0;   // bytes the requests in flight may hold (7x each body); 0: 256 MiB
  int64_t BodyStallBytes = 0;  // bytes a body must gain in every 5 s until it ends; 0: 16 KiB
  VELQOR_FIELDS(HTTP, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"), VELQOR_F(Timeout, "Timeout"),
                VELQOR_F(CertFile, "CertFile"), VELQOR_F(KeyFile, "KeyFile"),
                VELQOR_F(ShutdownTimeout, "ShutdownTimeout"),
                VELQOR_F(MaxContentLength, "MaxContentLength"),
                VELQOR_F(MaxLoggerLength, "MaxLoggerLength"),
                VELQOR_F(MaxConnections, "MaxConnections"), VELQOR_F(MaxBodyMemory, "MaxBodyMemory"),
                VELQOR_F(BodyStallBytes, "BodyStallBytes"))
};

struct GRPC {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds
  int64_t Limit = 0;    // MiB of the largest message; 0 means 100
  int64_t MaxConnections = 0;  // open connections at most; 0: base/descriptors.h
  int64_t MaxConnectionsPerClient = 0;  // of one address; 0: a quarter of MaxConnections (8 at least)
  std::vector<std::string> ExemptClients;  // addresses without that share (gateways, proxies)
  int64_t FirstFrameTimeout = 0;  // seconds to a new connection's first frame; 0: 10
  int64_t KeepaliveTime = 0;      // seconds between pings of a quiet connection; 0: 60
  int64_t KeepaliveTimeout = 0;   // seconds a ping's answer may take; 0: 20
  int64_t MaxReceiveMemory = 0;   // MiB connections may hold of messages arriving; 0: 512
  int64_t MaxRequestMemory = 0;   // MiB the unary requests being handled may hold; 0: 256
  int64_t MessageTimeout = 0;     // seconds a unary call's message may take after its headers; 0: 60
  int64_t MaxCalls = 0;           // calls of other services than drivers handled at once; 0: 64
  int64_t MaxOpenCalls = 0;       // unary calls open at once, from their headers on; 0: 4096
  VELQOR_FIELDS(GRPC, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"), VELQOR_F(Timeout, "Timeout"),
                VELQOR_F(Limit, "Limit"), VELQOR_F(MaxConnections, "MaxConnections"),
                VELQOR_F(MaxConnectionsPerClient, "MaxConnectionsPerClient"),
                VELQOR_F(ExemptClients, "ExemptClients"),
                VELQOR_F(FirstFrameTimeout, "FirstFrameTimeout"),
                VELQOR_F(KeepaliveTime, "KeepaliveTime"),
                VELQOR_F(KeepaliveTimeout, "KeepaliveTimeout"),
                VELQOR_F(MaxReceiveMemory, "MaxReceiveMemory"),
                VELQOR_F(MaxRequestMemory, "MaxRequestMemory"),
                VELQOR_F(MessageTimeout, "MessageTimeout"), VELQOR_F(MaxCalls, "MaxCalls"),
                VELQOR_F(MaxOpenCalls, "MaxOpenCalls"))
};

struct Server {
  StringMap Metadata;
  config::HTTP HTTP;
  config::GRPC GRPC;
  VELQOR_FIELDS(Server, VELQOR_F(Metadata, "Metadata"), VELQOR_F(HTTP, "HTTP"),
                VELQOR_F(GRPC, "GRPC"))
};

struct Endpoint {
  StringMap Metadata;
  std::string Host;
  int64_t HttpPort = 0;
  int64_t GrpcPort = 0;
  VELQOR_FIELDS(Endpoint, VELQOR_F(Metadata, "Metadata"), VELQOR_F(Host, "Host"),
                VELQOR_F(HttpPort, "HttpPort"), VELQOR_F(GrpcPort, "GrpcPort"))
};

struct Root {
  std::string UserName;
  VELQOR_FIELDS(Root, VELQOR_F(UserName, "UserName"))
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
  VELQOR_FIELDS(CORS, VELQOR_F(Enable, "Enable"), VELQOR_F(AllowOrigins, "AllowOrigins"),
                VELQOR_F(AllowMethods, "AllowMethods"), VELQOR_F(AllowHeaders, "AllowHeaders"),
                VELQOR_F(AllowCredentials, "AllowCredentials"), VELQOR_F(MaxAge, "MaxAge"))
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;  // spelled as the platform spells it
  std::vector<std::string> ExcludedPaths;
  VELQOR_FIELDS(GZIP, VELQOR_F(Enable, "Enable"), VELQOR_F(ExcludedExtentions, "ExcludedExtentions"),
                VELQOR_F(ExcludedPaths, "ExcludedPaths"))
};

struct Casbin {
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
  VELQOR_FIELDS(Casbin, VELQOR_F(Enable, "Enable"), VELQOR_F(Debug, "Debug"),
                VELQOR_F(Model, "Model"), VELQOR_F(AutoLoad, "AutoLoad"),
                VELQOR_F(AutoLoadInternal, "AutoLoadInternal"))
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;    // requests per second and project
  int64_t RedisDB = 0;  // database of the rate-limit ring
  VELQOR_FIELDS(RateLimiter, VELQOR_F(Enable, "Enable"), VELQOR_F(Count, "Count"),
                VELQOR_F(RedisDB, "RedisDB"))
};

struct APIService {
  StringMap Metadata;
  VELQOR_FIELDS(APIService, VELQOR_F(Metadata, "metadata"))
};

// The platform API client's settings, under its own JSON keys.
struct API {
  std::string EtcdConfig;
  StringMap Metadata;
  std::map<std::string, APIService> Services;
  std::string Type;  // "tenant" or "project"
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds
  int64_t Limit = 0;     // MiB
  bool Debug = false;
  VELQOR_FIELDS(API, VELQOR_F(EtcdConfig, "etcdConfig"), VELQOR_F(Metadata, "metadata"),
                VELQOR_F(Services, "services"), VELQOR_F(Type, "type"),
                VELQOR_F(ProjectId, "projectId"), VELQOR_F(AK, "ak", Secret),
                VELQOR_F(SK, "sk", Secret), VELQOR_F(Timeout, "timeout"), VELQOR_F(Limit, "limit"),
                VELQOR_F(Debug, "debug"))
};

struct Flow {
  std::string Host;
  int64_t Port = 0;
  int64_t WriteTimeout = 0;
  VELQOR_FIELDS(Flow, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"),
                VELQOR_F(WriteTimeout, "WriteTimeout"))
};

// File server and object store (not read by this service).
struct FileServer {
  std::string Host;
  int64_t Port = 0;
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Bucket;
  bool UseSSL = false;
  VELQOR_FIELDS(FileServer, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"),
                VELQOR_F(Endpoint, "Endpoint"), VELQOR_F(AccessKeyID, "AccessKeyID", Secret),
                VELQOR_F(SecretAccessKey, "SecretAccessKey", Secret), VELQOR_F(Bucket, "Bucket"),
                VELQOR_F(UseSSL, "UseSSL"))
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ClientID;
  VELQOR_FIELDS(MQTT, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"), VELQOR_F(Username, "Username"),
                VELQOR_F(Password, "Password", Secret), VELQOR_F(ClientID, "ClientID"))
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  VELQOR_FIELDS(RabbitMQ, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"),
                VELQOR_F(Username, "Username"), VELQOR_F(Password, "Password", Secret),
                VELQOR_F(VHost, "VHost"))
};

struct Kafka {
  std::vector<std::string> Brokers;
  std::string Username;
  std::string Password;
  VELQOR_FIELDS(Kafka, VELQOR_F(Brokers, "Brokers"), VELQOR_F(Username, "Username"),
                VELQOR_F(Password, "Password", Secret))
};

// Message queues (not read by this service).
struct MQ {
  std::string MQType;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::Kafka Kafka;
  VELQOR_FIELDS(MQ, VELQOR_F(MQType, "MQType"), VELQOR_F(MQTT, "MQTT"),
                VELQOR_F(RabbitMQ, "RabbitMQ"), VELQOR_F(Kafka, "Kafka"))
};

// Time-series database (not read by this service).
struct TSDB {
  std::string Type;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Org;
  std::string Bucket;
  std::string Token;
  VELQOR_FIELDS(TSDB, VELQOR_F(Type, "Type"), VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"),
                VELQOR_F(User, "User"), VELQOR_F(Password, "Password", Secret),
                VELQOR_F(DBName, "DBName"), VELQOR_F(Org, "Org"), VELQOR_F(Bucket, "Bucket"),
                VELQOR_F(Token, "Token", Secret))
};

struct Pprof {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;
  VELQOR_FIELDS(Pprof, VELQOR_F(Enable, "Enable"), VELQOR_F(Prefix, "Prefix"),
                VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"))
};

struct Trace {
  bool Enable = false;
  VELQOR_FIELDS(Trace, VELQOR_F(Enable, "Enable"))
};

struct Operation {
  std::string Address;  // empty: the operation service's default endpoint
  int64_t Timeout = 0;
  // PEM file of the authorities an https Address is checked against; empty: the system's.
  std::string CAFile;
  VELQOR_FIELDS(Operation, VELQOR_F(Address, "Address"), VELQOR_F(Timeout, "Timeout"),
                VELQOR_F(CAFile, "CAFile"))
};

struct Config {
  std::string Version;
  std::string ServerName;
  std::string RunMode;     // "debug", "release" or "test"; empty means "debug"
  std::string EtcdConfig;  // key prefix of the configuration documents in etcd
  std::string Platform;
  config::Etcd Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  config::Captcha Captcha;
  logger::Config Log;
  config::Reldb reldb;
  config::JWTAuth JWTAuth;
  config::Redis Redis;
  config::Server Server;
  std::vector<Endpoint> Endpoints;
  std::string LocaleDir;
  config::Root Root;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Casbin Casbin;
  config::RateLimiter RateLimiter;
  config::API API;
  config::Flow Flow;
  config::FileServer FileServer;
  config::MQ MQ;
  config::TSDB TSDB;
  config::Pprof Pprof;
  config::Trace Trace;
  config::Operation Operation;
  VELQOR_FIELDS(Config, VELQOR_F(Version, "Version"), VELQOR_F(ServerName, "ServerName"),
                VELQOR_F(RunMode, "RunMode"), VELQOR_F(EtcdConfig, "EtcdConfig"),
                VELQOR_F(Platform, "Platform"), VELQOR_F(Etcd, "Etcd"),
                VELQOR_F(PrintConfig, "PrintConfig"), VELQOR_F(Swagger, "Swagger"),
                VELQOR_F(Captcha, "Captcha"), VELQOR_F(Log, "Log"), VELQOR_F(reldb, "reldb"),
                VELQOR_F(JWTAuth, "JWTAuth"), VELQOR_F(Redis, "Redis"), VELQOR_F(Server, "Server"),
                VELQOR_F(Endpoints, "Endpoints"), VELQOR_F(LocaleDir, "LocaleDir"),
                VELQOR_F(Root, "Root"), VELQOR_F(CORS, "CORS"), VELQOR_F(GZIP, "GZIP"),
                VELQOR_F(Casbin, "Casbin"), VELQOR_F(RateLimiter, "RateLimiter"),
                VELQOR_F(API, "API"), VELQOR_F(Flow, "Flow"), VELQOR_F(FileServer, "FileServer"),
                VELQOR_F(MQ, "MQ"), VELQOR_F(TSDB, "TSDB"), VELQOR_F(Pprof, "Pprof"),
                VELQOR_F(Trace, "Trace"), VELQOR_F(Operation, "Operation"))
};

// The printed form of every secret member that is not empty.
inline constexpr char kMask[] = "******";

// Replaces every non-empty member flagged json::Secret, at any depth, by kMask.
template <class T>
void MaskSecrets(T& v);

namespace detail {
template <class T>
void MaskValue(T& v) {
  if constexpr (json::kIsRecord<T>) {
    MaskSecrets(v);
  } else if constexpr (decode::IsVector<T>::value) {
    for (auto& x : v) MaskValue(x);
  } else if constexpr (decode::IsMap<T>::value) {
    for (auto& [k, x] : v) MaskValue(x);
  }
}
}  // namespace detail

template <class T>
void MaskSecrets(T& v) {
  json::VisitFields<T>([&](const auto& fd) {
    auto& m = fd.Get(v);
    using M = std::decay_t<decltype(m)>;
    if constexpr (std::is_same_v<M, std::string>) {
      if (fd.Has(json::kSecret) && !m.empty()) m = kMask;
    } else {
      detail::MaskValue(m);
    }
  });
}

}  // namespace velqor::service::config
