// Backups: the unary operations and the two file streams.
#include "apiclient/coreops/operations.h"
#include "apiclient/coreops/rows.h"
#include "errors/format.h"
#include "logger/logger.h"

namespace velqor::apiclient::coreops {

using namespace rows;

// Readers report the end of their input with this value, and UploadBackup tests for it with Is. It
// is built once, on the first call, and later calls return the same object.
const Error& EndOfInput() {
  static const Error kEOF = errors::New("EOF");
  return kEOF;
}

// count is written last, so after a failed call or a failed decode the caller's variable keeps its
// old value.
Error CoreOperations::QueryBackup(const Context& ctx, const std::string& projectId, const In& query, Out result,
                                  int64_t& count) {
  auto r = VELQOR_CORE_CALL(GetBackupServiceClient, BackupService, Query, ByQuery(query), QueryFill());
  VELQOR_RETURN_IF_ERROR(Plain(r, result));
  count = r->count();
  return {};
}

// Gives the record's text and, with a holder, decodes it too. If decoding fails the caller gets
// the error instead of the text.
Result<std::string> CoreOperations::GetBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                                              Out result) {
  auto r = VELQOR_CORE_CALL(GetBackupServiceClient, BackupService, Get, ById(id), IdFill(id));
  if (r.ok() && result.present()) logger::Infof(kLogBackupResult, r->result());
  return Raw(r, result);
}

// result needs a decoder even here: Plain decodes the reply without asking present(), and the
// service has already answered by then.
Error CoreOperations::DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Plain(VELQOR_CORE_CALL(GetBackupServiceClient, BackupService, Delete, ById(id), IdFill(id)), result);
}

// A decode error comes after the service's reply, so it does not prove that the update was not
// applied.
Error CoreOperations::UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                                   const In& updateData, Out result) {
  return Plain(
      VELQOR_CORE_CALL(GetBackupServiceClient, BackupService, Update, ByUpdate(id, updateData), UpdateFill(id)), result);
}

Result<std::string> CoreOperations::ExportBackup(const Context& ctx, const std::string& projectId, const In& query) {
  return Text(VELQOR_CORE_CALL(GetBackupServiceClient, BackupService, Export, ByQuery(query), QueryFill()));
}

Result<std::string> CoreOperations::ImportBackup(const Context& ctx, const std::string& projectId, const In& query) {
  return Text(VELQOR_CORE_CALL(GetBackupServiceClient, BackupService, Import, ByQuery(query), QueryFill()));
}

// The upload ends well only if the running total equals size exactly after some read. With size
// 1500, pieces of 1024 and 476 fit; two pieces of 1024 step over it, and reading goes on until the
// end of the input is reported as an error.
Error CoreOperations::UploadBackup(const Context& ctx, const std::string& projectId, const std::string& password,
                                   int64_t size, Reader& reader) {
  auto stub = holder().GetBackupServiceClient(ctx);
  if (!stub.ok()) return api::NewMsg(kErrStub, stub.error().Text());
  auto md = CallMetadata(projectId);
  md[kPasswordKey] = password;
  conn::CallScope call(api::GetGrpcContext(ctx, md));
  ::api::Response reply;
  // The stream writes into reply and uses the call's context. Being declared after both, it is
  // destroyed before them.
  auto stream = call.Run([&](grpc::ClientContext* cc) { return (*stub)->Upload(cc, &reply); });
  if (!stream) return api::NewMsg(kErrCall, "the stream did not open");

  // A stream given up half way is cancelled and finished, so that its call is released.
  auto abandon = [&] {
    // Cancel first: Finish waits for the service's status, and the service may still be waiting
    // for chunks.
    call.context()->TryCancel();
    return call.Finish(stream->Finish());
  };
  // One buffer for the whole upload; each chunk carries its own copy of one read.
  std::string buf(kUploadChunk, '\0');
  ::core::UploadFileRequest chunk;
  int64_t total = 0;
  for (;;) {
    Reader::Got got = reader.Read(buf.data(), buf.size());
    // Caps a reader that reports more bytes than it was offered, so that set_data stays inside
    // buf.
    size_t n = std::min(got.n, buf.size());
    // The bytes of the read that ends the input are part of the file: they are sent too.
    if (n > 0 || !got.err) {
      chunk.set_data(buf.data(), n);
      // A false Write says only that the stream is broken; Finish gives the reason.
      if (!stream->Write(chunk)) {
        Error why = call.Finish(stream->Finish());
        return errors::Errorf(kErrBackupSend, why ? why.Text() : std::string("stream closed"));
      }
      total += static_cast<int64_t>(n);
    }
    if (got.err) {
      // An empty file ends here: no bytes, the end of the input, and 0 == 0. An input of 700 bytes
      // for a size of 1000 fails instead.
      if (got.err.Is(EndOfInput()) && total == size) break;
      (void)abandon();
      return errors::Errorf(kErrBackupRead, got.err.Text());
    }
    // Stops without another read: after 300, 200 and 500 bytes for a size of 1000, whatever the
    // reader still holds is left unread.
    if (total == size) break;
  }
  // Closes the sending side, which tells the service that no chunk follows; its reply comes with
  // Finish.
  if (!stream->WritesDone()) {
    Error why = abandon();
    return errors::Errorf(kErrCloseSend, why ? why.Text() : std::string("stream closed"));
  }
  // The core service's answer decides: a failed call or a refused file is the upload's error.
  if (Error e = call.Finish(stream->Finish())) return api::NewMsg(kErrCall, e.Text());
  if (!reply.status()) return ReplyError(reply);
  return {};
}

Error CoreOperations::DownloadBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                                     const std::string& password, Writer& writer) {
  auto stub = holder().GetBackupServiceClient(ctx);
  if (!stub.ok()) return api::NewMsg(kErrStub, stub.error().Text());
  auto md = CallMetadata(projectId);
  md[kPasswordKey] = password;
  // The id travels both as metadata and in the request, and the key is set even when it is empty.
  md[kIdKey] = id;
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  conn::CallScope call(api::GetGrpcContext(ctx, md));
  auto stream = call.Run([&](grpc::ClientContext* cc) { return (*stub)->Download(cc, req); });
  if (!stream) return api::NewMsg(kErrCall, "the stream did not open");

  ::core::DownloadFileResponse chunk;
  // chunk is reused, so data refers to bytes that the next Read replaces.
  while (stream->Read(&chunk)) {
    const std::string& data = chunk.data();
    logger::Infof(kLogChunkLen, data.size());
    Writer::Put put = writer.Write(data);
    logger::Infof(kLogWrittenLen, put.n);
    Error werr = put.err;
    // Taking fewer bytes without an error counts as a failure too, or the next chunk would follow
    // a gap.
    if (!werr && put.n != data.size()) werr = errors::New("short write");
    if (werr) {
      // Nothing more is received; what was written stays written.
      call.context()->TryCancel();
      (void)call.Finish(stream->Finish());
      return api::NewMsg(kErrWrite, werr.Text());
    }
  }
  // Read returns false at a normal end and on a failure alike; only Finish tells them apart. The
  // writer may already hold part of the file when this fails.
  if (Error e = call.Finish(stream->Finish())) return api::NewMsg(kErrRecv, e.Text());
  return {};
}

}  // namespace velqor::apiclient::coreops
