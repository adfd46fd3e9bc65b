// The data service: data groups and data interfaces (style B) and the data-interface proxy
// (style C).
#include "apiclient/svcops/operations.h"

namespace velqor::apiclient::svcops {

namespace {

using Group = ::dataService::DataGroupService::StubInterface;
using Iface = ::dataService::DataInterfaceService::StubInterface;
using H = dataservice::Client;

// The record operations of the two twins, over either service.
template <class S>
struct Records {
  // GroupOps and InterfaceOps fill these fields by position. query and deleteMany have the same
  // type, as do update and replace, so swapping such a pair here or in a list still compiles but
  // sends the wrong remote call.
  Target<H, S, ::api::QueryRequest> query;
  Target<H, S, ::api::CreateRequest> createMany;
  Target<H, S, ::api::UpdateRequest> update, replace;
  Target<H, S, ::api::GetOrDeleteRequest> del;
  Target<H, S, ::api::QueryRequest> deleteMany;
};

// Each target keeps a reference to h, so the result must not outlive the client. Building it only
// stores pointers; the stub is fetched later, in Send.
Records<Group> GroupOps(H& h) {
  auto g = &H::GetDataGroupServiceClient;
  return {On(h, g, &Group::Query),  On(h, g, &Group::CreateMany), On(h, g, &Group::Update),
          On(h, g, &Group::Replace), On(h, g, &Group::Delete),     On(h, g, &Group::DeleteMany)};
}

// The getter and the methods must belong to the same service: On deduces S from both, so a Group
// method paired with this getter does not compile.
Records<Iface> InterfaceOps(H& h) {
  auto g = &H::GetDataInterfaceServiceClient;
  return {On(h, g, &Iface::Query),  On(h, g, &Iface::CreateMany), On(h, g, &Iface::Update),
          On(h, g, &Iface::Replace), On(h, g, &Iface::Delete),     On(h, g, &Iface::DeleteMany)};
}

// Goes through Exchange directly, since only the reply's count is wanted: a good reply with count
// 3 gives 3 and an empty error.
template <class S>
Counted CountOf(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::CreateRequest>& t,
                const In& createData) {
  // The reply's result is not read.
  auto r = Exchange(ctx, projectId, t, CreatePlan(Style::kB, createData, kErrMarshalCreate), FillCreate());
  if (!r.ok()) return {0, r.error()};
  return {r->count(), {}};
}

// Serves both update and replace, which differ only in the remote method held by t. It starts from
// CreatePlan, not UpdatePlan, so id has no check and goes out as given.
template <class S>
Error Change(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::UpdateRequest>& t,
             const std::string& id, const In& createData) {
  Plan p = CreatePlan(Style::kB, createData, kErrUpdateEncodeCause);
  // Overwrites the check CreatePlan put in slot 0, so that missing data is reported with the
  // update text and not the create text.
  p.checks[0] = coreops::Absent(createData, kErrUpdateEmpty);
  // Belongs with the error text chosen above; Send hands both to EncodeData, so change them
  // together.
  p.data_error_has_cause = true;
  // FillUpdate captures id by reference, which holds because Exchange fills the request before it
  // returns.
  auto r = Exchange(ctx, projectId, t, p, FillUpdate(id));
  VELQOR_RETURN_IF_ERROR(r);
  return {};
}

template <class S>
Error Remove(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::GetOrDeleteRequest>& t,
             const std::string& id) {
  Plan p = IdPlan(Style::kB, id);
  p.checks[0] = {};  // no id check: an empty id is sent
  auto r = Exchange(ctx, projectId, t, p, FillId(id));
  VELQOR_RETURN_IF_ERROR(r);
  return {};
}

// The filter travels as a query. QueryPlan has no checks, so an absent filter is not refused here
// but encoded as null and sent.
template <class S>
Counted RemoveMany(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::QueryRequest>& t,
                   const In& filter) {
  auto r = Exchange(ctx, projectId, t, QueryPlan(Style::kB, filter), FillQuery());
  // A failed call reports 0 beside its error, so read the error before trusting the count.
  if (!r.ok()) return {0, r.error()};
  return {r->count(), {}};
}

}  // namespace

// DataServiceClient is dereferenced before any input is checked, so it must be set. The temporary
// Records lives to the end of the return statement, long enough for Query, which takes its target
// by reference.
Counted ServiceOperations::QueryDataGroup(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Query(ctx, projectId, GroupOps(*DataServiceClient).query, Style::kB, query, result);
}
// The unnamed Out is never written; a caller learns only how many the service counted.
Counted ServiceOperations::CreateDataGroups(const Context& ctx, const std::string& projectId, const In& createData, Out) {
  return CountOf(ctx, projectId, GroupOps(*DataServiceClient).createMany, createData);
}
Error ServiceOperations::ReplaceDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                                          const In& createData) {
  return Change(ctx, projectId, GroupOps(*DataServiceClient).replace, id, createData);
}
Error ServiceOperations::UpdateDataGroup(const Context& ctx, const std::string& projectId, const std::string& id,
                                         const In& createData) {
  return Change(ctx, projectId, GroupOps(*DataServiceClient).update, id, createData);
}
Error ServiceOperations::DeleteDataGroup(const Context& ctx, const std::string& projectId, const std::string& id) {
  return Remove(ctx, projectId, GroupOps(*DataServiceClient).del, id);
}
Counted ServiceOperations::DeleteManyDataGroups(const Context& ctx, const std::string& projectId, const In& filter) {
  return RemoveMany(ctx, projectId, GroupOps(*DataServiceClient).deleteMany, filter);
}

Counted ServiceOperations::QueryDataInterface(const Context& ctx, const std::string& projectId, const In& query,
                                              Out result) {
  return Query(ctx, projectId, InterfaceOps(*DataServiceClient).query, Style::kB, query, result);
}
Counted ServiceOperations::CreateDataInterfaces(const Context& ctx, const std::string& projectId, const In& createData,
                                                Out) {
  return CountOf(ctx, projectId, InterfaceOps(*DataServiceClient).createMany, createData);
}
Error ServiceOperations::ReplaceDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                                              const In& createData) {
  return Change(ctx, projectId, InterfaceOps(*DataServiceClient).replace, id, createData);
}
Error ServiceOperations::UpdateDataInterface(const Context& ctx, const std::string& projectId, const std::string& id,
                                             const In& createData) {
  return Change(ctx, projectId, InterfaceOps(*DataServiceClient).update, id, createData);
}
Error ServiceOperations::DeleteDataInterface(const Context& ctx, const std::string& projectId, const std::string& id) {
  return Remove(ctx, projectId, InterfaceOps(*DataServiceClient).del, id);
}
Counted ServiceOperations::DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId, const In& filter) {
  return RemoveMany(ctx, projectId, InterfaceOps(*DataServiceClient).deleteMany, filter);
}

// Uses Send and not Exchange because the reply is the proxy's own message, not ::api::Response.
// The reply check is therefore made here, and the plan's style goes unread.
Result<ProxyResult> ServiceOperations::DataInterfaceProxy(const Context& ctx, const std::string& projectId,
                                                          const std::string& key,
                                                          const std::optional<std::map<std::string, nlohmann::json>>& data) {
  // A named local, because the plan keeps its address until Send encodes it.
  In body = data ? In(*data) : In();
  Plan p = CreatePlan(Style::kB, body, kErrProxyEncode);
  // Slot 0 held CreatePlan's check of the body; it now checks the key, and the body's check moves
  // to slot 1 with the proxy's own text.
  p.checks[0] = coreops::Empty(key, kErrKeyEmpty);
  p.checks[1] = coreops::Absent(body, kErrProxyDataEmpty);
  p.data_error_has_cause = true;
  auto reply = Send(ctx, projectId,
                    On(*DataServiceClient, &dataservice::Client::GetDataServiceClient, &::dataService::DataService::StubInterface::Proxy),
                    p, [&](::dataService::Request& r, const Encoded& e) {
                      r.set_key(key);
                      r.set_data(e.data);
                    });
  VELQOR_RETURN_IF_ERROR(reply);
  // Only the platform's status decides failure: a reply with status true and http_code 500 is
  // returned as a result carrying 500, for the caller to judge.
  if (!reply->status()) return StyleC(reply->code(), reply->info(), reply->detail());
  // Neither the HTTP status nor the body is judged.
  return ProxyResult{reply->http_code(), reply->headers(), reply->result()};
}

}  // namespace velqor::apiclient::svcops
