// Table records, table data, and table data by database.
#include "apiclient/coreops/operations.h"
#include "apiclient/coreops/rows.h"

namespace velqor::apiclient::coreops {

using namespace rows;

namespace {

// The table, then the stub, then the query.
Plan TableQuery(const std::string& table, const char* text, const In& query) {
  // The text is a parameter because callers name the key differently: kErrTableEmpty for a table
  // name, kErrRecordIdEmpty for a table id. The plan keeps the address of query, so the caller's
  // argument has to outlive the call.
  return Plan{.order = {Step::kChecks, Step::kStub, Step::kQuery}, .checks = {Empty(table, text)}, .query = &query};
}
// Both keys are checked before the stub is fetched, the table first: with both empty the error is
// kErrTableEmpty. Gets and deletes of single rows share this plan.
Plan TableId(const std::string& table, const std::string& id) {
  return Plan{.order = {Step::kChecks, Step::kStub}, .checks = {Empty(table, kErrTableEmpty), Empty(id, kErrIdEmpty)}};
}
// The query is encoded before the table is checked.
Plan QueryThenTable(const std::string& table, const In& query) {
  // With a query that cannot be encoded and an empty table, the encoding error is the one
  // reported; TableQuery would report the table. Swapping the two plans changes which error
  // callers see.
  return Plan{.order = {Step::kQuery, Step::kChecks, Step::kStub}, .checks = {Empty(table, kErrTableEmpty)}, .query = &query};
}
// Update checks the table before the data, replace the data before the table.
Plan TableUpdate(const std::string& table, const std::string& id, const In& data) {
  // The id is checked last. For table "t", absent data and an empty id the error is
  // kErrUpdateEmpty, whereas ByUpdate, which checks the id first, would give kErrIdEmpty.
  // Designated initializers must also stay in the order in which Plan declares its fields.
  return Plan{.order = {Step::kChecks, Step::kStub, Step::kData},
              .checks = {Empty(table, kErrTableEmpty), Absent(data, kErrUpdateEmpty), Empty(id, kErrIdEmpty)},
              .data = &data,
              .data_error = kErrMarshalUpdate};
}
// With an empty table and absent data this gives kErrUpdateEmpty where TableUpdate gives
// kErrTableEmpty. The error texts are those of an update, so the caller cannot tell from them that
// a replace failed.
Plan TableReplace(const std::string& table, const std::string& id, const In& data) {
  return Plan{.order = {Step::kChecks, Step::kStub, Step::kData},
              .checks = {Absent(data, kErrUpdateEmpty), Empty(table, kErrTableEmpty), Empty(id, kErrIdEmpty)},
              .data = &data,
              .data_error = kErrMarshalUpdate};
}
// Has no id to check, and absent data gives kErrCreateEmpty rather than the update text. The data
// is encoded only after the checks and the stub, so a kErrMarshalCreate means both went through.
Plan TableCreate(const std::string& table, const In& data) {
  return Plan{.order = {Step::kChecks, Step::kStub, Step::kData},
              .checks = {Empty(table, kErrTableEmpty), Absent(data, kErrCreateEmpty)},
              .data = &data,
              .data_error = kErrMarshalCreate};
}

}  // namespace

// Table records have their own service and are found by id alone, so these operations use the
// shared plans of rows.h and not the table plans above.
Counted CoreOperations::QueryTableRecord(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Count(VELQOR_CORE_CALL(GetTableRecordServiceClient, TableRecordService, Query, ByQuery(query), QueryFill()),
               result);
}

// Fills result and returns the reply's bytes, so a caller can use either one.
Result<std::string> CoreOperations::GetTableRecord(const Context& ctx, const std::string& projectId,
                                                   const std::string& id, Out result) {
  return Raw(VELQOR_CORE_CALL(GetTableRecordServiceClient, TableRecordService, Get, ById(id), IdFill(id)), result);
}

Error CoreOperations::DeleteTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                        Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableRecordServiceClient, TableRecordService, Delete, ById(id), IdFill(id)), result);
}

// The id is checked before the data, the reverse of UpdateTableData: an empty id with absent data
// gives kErrIdEmpty here and kErrUpdateEmpty there, provided the table is named.
Error CoreOperations::UpdateTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                        const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableRecordServiceClient, TableRecordService, Update, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

Error CoreOperations::ReplaceTableRecord(const Context& ctx, const std::string& projectId, const std::string& id,
                                         const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableRecordServiceClient, TableRecordService, Replace, ByUpdate(id, updateData),
                                UpdateFill(id)),
               result);
}

// CreateFill sets only the data field, so any id the new record is to have must be inside
// createData.
Error CoreOperations::CreateTableRecord(const Context& ctx, const std::string& projectId, const In& createData,
                                        Out result) {
  return Plain(
      VELQOR_CORE_CALL(GetTableRecordServiceClient, TableRecordService, Create, ByCreate(createData), CreateFill()),
      result);
}

// Closes with CountKeep, not the Count that QueryTableRecord uses. QueryTableDataByDB does the
// same, so the two table data queries should change together.
Counted CoreOperations::QueryTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                       const In& query, Out result) {
  return CountKeep(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, Query,
                                    TableQuery(tableName, kErrTableEmpty, query), QueryDataFill(tableName)),
                   result);
}

// The id goes into the request's table field through QueryDataFill, and only the stub method tells
// the service to read it as an id. An empty one gives kErrRecordIdEmpty, and Plain returns no
// count.
Error CoreOperations::QueryTableDataByTableId(const Context& ctx, const std::string& projectId,
                                              const std::string& tableId, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, QueryByTableId,
                                TableQuery(tableId, kErrRecordIdEmpty, query), QueryDataFill(tableId)),
               result);
}

// DataIdFill captures both strings by reference; they are this method's parameters and so last
// until the call has returned.
Result<std::string> CoreOperations::GetTableData(const Context& ctx, const std::string& projectId,
                                                 const std::string& tableName, const std::string& id, Out result) {
  return Raw(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, Get, TableId(tableName, id),
                              DataIdFill(tableName, id)),
             result);
}

// Sends the same request type as GetTableData, filled the same way, so the stub method alone makes
// this a delete.
Error CoreOperations::DeleteTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                      const std::string& id, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, Delete, TableId(tableName, id),
                                DataIdFill(tableName, id)),
               result);
}

// The table name is the only thing checked. An absent query is not refused, so a caller that means
// to delete only some rows has to make sure that its filter is set.
Error CoreOperations::DeleteManyTableData(const Context& ctx, const std::string& projectId,
                                          const std::string& tableName, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, DeleteMany,
                                QueryThenTable(tableName, query), QueryDataFill(tableName)),
               result);
}

// The plan and the filler must be given the same table and id: the plan checks them, the filler
// sends them, and nothing compares the two.
Error CoreOperations::UpdateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                      const std::string& id, const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, Update,
                                TableUpdate(tableName, id, updateData), UpdateDataFill(tableName, id)),
               result);
}

// Uses TableReplace for its order of checks, data first; the request is the same UpdateDataRequest
// that UpdateTableData sends.
Error CoreOperations::ReplaceTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                       const std::string& id, const In& updateData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, Replace,
                                TableReplace(tableName, id, updateData), UpdateDataFill(tableName, id)),
               result);
}

// CreateDataFill moves the encoded data into the request beside the table name, so the row is not
// encoded a second time.
Error CoreOperations::CreateTableData(const Context& ctx, const std::string& projectId, const std::string& tableName,
                                      const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, Create, TableCreate(tableName, createData),
                                CreateDataFill(tableName)),
               result);
}

// The rows travel as one encoded value in the same data field as a single row. Only absence is
// checked, so a single row passed here by mistake is not caught before it is sent.
Error CoreOperations::CreateManyTableData(const Context& ctx, const std::string& projectId,
                                          const std::string& tableName, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, CreateMany,
                                TableCreate(tableName, createData), CreateDataFill(tableName)),
               result);
}

// The ByDB operations from here on mostly repeat the ones above with another stub method. This one
// keeps the plan, filler and closing helper of QueryTableData, so its errors come in the same
// order.
Counted CoreOperations::QueryTableDataByDB(const Context& ctx, const std::string& projectId,
                                           const std::string& tableName, const In& query, Out result) {
  return CountKeep(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, QueryByDB,
                                    TableQuery(tableName, kErrTableEmpty, query), QueryDataFill(tableName)),
                   result);
}

// Like GetTableData, this checks the table before the id and gives back the bytes as well as
// filling result.
Result<std::string> CoreOperations::GetTableDataByDB(const Context& ctx, const std::string& projectId,
                                                     const std::string& tableName, const std::string& id, Out result) {
  return Raw(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, GetByDB, TableId(tableName, id),
                              DataIdFill(tableName, id)),
             result);
}

Error CoreOperations::DeleteTableDataByDB(const Context& ctx, const std::string& projectId,
                                          const std::string& tableName, const std::string& id, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, DeleteByDB, TableId(tableName, id),
                                DataIdFill(tableName, id)),
               result);
}

// Keeps the early encoding of DeleteManyTableData: a query that fails to encode is reported before
// an empty table name and before the stub is fetched.
Error CoreOperations::DeleteManyTableDataByDB(const Context& ctx, const std::string& projectId,
                                              const std::string& tableName, const In& query, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, DeleteManyByDB,
                                QueryThenTable(tableName, query), QueryDataFill(tableName)),
               result);
}

// Checks run table, data, id, as for UpdateTableData; a caller that switches between the two gets
// the same error for the same bad arguments.
Error CoreOperations::UpdateTableDataByDB(const Context& ctx, const std::string& projectId,
                                          const std::string& tableName, const std::string& id, const In& updateData,
                                          Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, UpdateByDB,
                                TableUpdate(tableName, id, updateData), UpdateDataFill(tableName, id)),
               result);
}

// The ByDB pair keeps the split between update and replace: with no table and no data this gives
// kErrUpdateEmpty, and UpdateTableDataByDB gives kErrTableEmpty.
Error CoreOperations::ReplaceTableDataByDB(const Context& ctx, const std::string& projectId,
                                           const std::string& tableName, const std::string& id, const In& updateData,
                                           Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, ReplaceByDB,
                                TableReplace(tableName, id, updateData), UpdateDataFill(tableName, id)),
               result);
}

Error CoreOperations::CreateTableDataByDB(const Context& ctx, const std::string& projectId,
                                          const std::string& tableName, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, CreateByDB,
                                TableCreate(tableName, createData), CreateDataFill(tableName)),
               result);
}

// Shares TableCreate with the single create, so an absent list gives kErrCreateEmpty, unlike
// UpdateManyTableDataByDB, which lets an absent list through.
Error CoreOperations::CreateManyTableDataByDB(const Context& ctx, const std::string& projectId,
                                              const std::string& tableName, const In& createData, Out result) {
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, CreateManyByDB,
                                TableCreate(tableName, createData), CreateDataFill(tableName)),
               result);
}

// Unlike UpdateManyTableData it takes no query, so whatever picks out the rows has to be inside
// the list itself.
Error CoreOperations::UpdateManyTableDataByDB(const Context& ctx, const std::string& projectId,
                                              const std::string& tableName, const In& updateDataList, Out result) {
  // The list is not tested (absent goes as null) and no query is sent.
  Plan p{.order = {Step::kChecks, Step::kStub, Step::kData},
         .checks = {Empty(tableName, kErrTableEmpty)},
         .data = &updateDataList,
         .data_error = kErrMarshalUpdate};
  // MultiUpdateFill is shared with UpdateManyTableData and still sets the request's query from
  // e.query, which no step of this plan fills.
  return Plain(VELQOR_CORE_CALL(GetTableDataServiceClient, TableDataService, UpdateManyByDB, p, MultiUpdateFill(tableName)),
               result);
}

}  // namespace velqor::apiclient::coreops
