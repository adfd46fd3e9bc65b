// Private to the operation files: the usual row shapes and request fillers, so that each
// operation reads as its row.
#pragma once

#include "apiclient/coreops/call.h"
#include "core/core.pb.h"

namespace velqor::apiclient::coreops::rows {

// Query encoded first, then the stub.
inline Plan ByQuery(const In& query) { return Plan{.order = {Step::kQuery, Step::kStub}, .query = &query}; }
// id checked, then the stub.
inline Plan ById(const std::string& id) {
  return Plan{.order = {Step::kChecks, Step::kStub}, .checks = {Empty(id, kErrIdEmpty)}};
}
// id, then data checked; the stub; the data encoded.
inline Plan ByUpdate(const std::string& id, const In& data) {
  return Plan{.order = {Step::kChecks, Step::kStub, Step::kData},
              .checks = {Empty(id, kErrIdEmpty), Absent(data, kErrUpdateEmpty)},
              .data = &data,
              .data_error = kErrMarshalUpdate};
}
inline Plan ByCreate(const In& data) {
  return Plan{.order = {Step::kChecks, Step::kStub, Step::kData},
              .checks = {Absent(data, kErrCreateEmpty)},
              .data = &data,
              .data_error = kErrMarshalCreate};
}

// Request fillers.
inline auto QueryFill() {
  return [](::api::QueryRequest& r, Encoded& e) { r.set_query(std::move(e.query)); };
}
inline auto IdFill(const std::string& id) {
  return [&id](::api::GetOrDeleteRequest& r, Encoded&) { r.set_id(id); };
}
inline auto UpdateFill(const std::string& id) {
  return [&id](::api::UpdateRequest& r, Encoded& e) {
    r.set_id(id);
    r.set_data(std::move(e.data));
  };
}
inline auto CreateFill() {
  return [](::api::CreateRequest& r, Encoded& e) { r.set_data(std::move(e.data)); };
}
inline auto EmptyFill() {
  return [](auto&, Encoded&) {};
}
inline auto QueryDataFill(const std::string& table) {
  return [&table](::core::QueryDataRequest& r, Encoded& e) {
    r.set_table(table);
    r.set_query(std::move(e.query));
  };
}
inline auto DataIdFill(const std::string& table, const std::string& id) {
  return [&table, &id](::core::GetOrDeleteDataRequest& r, Encoded&) {
    r.set_table(table);
    r.set_id(id);
  };
}
inline auto UpdateDataFill(const std::string& table, const std::string& id) {
  return [&table, &id](::core::UpdateDataRequest& r, Encoded& e) {
    r.set_table(table);
    r.set_id(id);
    r.set_data(std::move(e.data));
  };
}
inline auto CreateDataFill(const std::string& table) {
  return [&table](::core::CreateDataRequest& r, Encoded& e) {
    r.set_table(table);
    r.set_data(std::move(e.data));
  };
}
inline auto MultiUpdateFill(const std::string& table) {
  return [&table](::core::MultiUpdateDataRequest& r, Encoded& e) {
    r.set_table(table);
    r.set_query(std::move(e.query));
    r.set_data(std::move(e.data));
  };
}

}  // namespace velqor::apiclient::coreops::rows

// One row's steps 1 to 7 on the named service and method, inside an operation of
// CoreOperations (ctx and projectId in scope).
#define VELQOR_CORE_CALL(getter, service, method, plan, fill)                                            \
  ::velqor::apiclient::coreops::Exchange(ctx, projectId, holder(), &::velqor::apiclient::core::Client::getter, \
                                         &::core::service::StubInterface::method, plan, fill)
