/*
 * Converts catalogs, dashboards, sites and worksheets between their stored records and their JSON
 * twins. ToEntity copies plain values, reduces nested twins to IDs and encodes structured members
 * as text; FromEntity goes the other way, building nested twins from the loaded objects and
 * decoding the text. Creation and modification times go only from record to twin. Catalog and
 * Dashboard give a plain record because encoding failures are absorbed, while Site and Table
 * return a Result that can carry an error. FromEntity fills the twin in place, so after an error
 * it may be partly filled and should be dropped.
 */
#include "service/entitys/catalog/worksheets.h"

namespace velqor::service::entitys {

using conv::DecodeInto;
using conv::EncodeInto;
using conv::TextIfSet;
using conv::TextOf;

// ------------------------------------------------------------------ Catalog

entitys::Catalog CatalogSchema::ToEntity() const {
  // The parent is taken from Parent alone; ParentId, which FromEntity fills, is not read on the
  // way back.
  entitys::Catalog c;
  c.Id = Id;
  c.Name = Name;
  c.Type = TextIfSet(Type);
  c.Parent = conv::ParentIdOf(Parent);
  c.UserID = conv::IdOfTwin(User);
  c.Order = Order;
  c.SiteID = conv::IdOfTwin(Site);
  // Nothing fails here: an "i18nProp" that cannot be encoded is left out.
  if (EncodeInto(I18nProp, c.I18nProp, "")) c.I18nProp.reset();
  return c;
}

Error CatalogSchema::FromEntity(const entitys::Catalog* e) {
  if (!e) return errors::New("catalog is nil");
  Id = e->Id;
  Name = e->Name;
  Type = TextOf(e->Type);
  ParentId = e->Parent;
  // A null ParentObj leaves Parent as it was, so convert into a fresh twin: a reused one would
  // keep the parent of the previous record.
  if (!e->ParentObj.is_null()) Parent = e->ParentObj;
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->UserObj, User, "catalog field user err, %s"));
  Order = e->Order;
  CreateTime = conv::FormatTime(e->CreateTime);
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->SiteObj, Site, "Catalog field Site err, %s"));
  // The last decode supplies the result of the whole method; an Error that tests false means
  // success.
  return DecodeInto(e->I18nProp, I18nProp, "Catalog field I18nProp err, %s");
}

// ------------------------------------------------------------------ Dashboard

entitys::Dashboard DashboardSchema::ToEntity() const {
  entitys::Dashboard d;
  d.Id = Id;
  d.Name = Name;
  d.Cover = TextIfSet(Cover);
  d.NeedPermission = TextIfSet(NeedPermission);
  d.Remark = TextIfSet(Remark);
  d.Resource = TextIfSet(Resource);
  d.DraftStatus = TextIfSet(DraftStatus);
  d.Draft = TextIfSet(Draft);
  // Only a non-empty JSON string is stored. With the string "[1]" the column gets the text [1],
  // while the array [1], null or "" leaves it unset. The is_string test must come first, because
  // get<std::string>() throws on any other kind of value.
  if (Data.is_string() && !Data.get<std::string>().empty()) d.Data = Data.get<std::string>();
  d.DashboardModel = TextIfSet(DashboardModel);
  // Carried like the dashboard's other optional flags.
  d.Focus = Focus;
  d.IsDelete = IsDelete;
  d.NotShowCode = NotShowCode;
  d.SiteID = conv::IdOfTwin(Site);
  d.UserID = conv::IdOfTwin(User);
  // TableData is a free-form object and not a typed twin, hence IdOf where the neighbours use
  // IdOfTwin.
  d.TableDataID = conv::IdOf(TableData);
  d.TableID = conv::IdOfTwin(Table);
  d.CatalogID = conv::IdOfTwin(Catalog);
  // Nothing fails: "settings" that cannot be encoded is stored empty, "i18nProp" and
  // "usePlace" are left out.
  if (Settings) {
    auto text = conv::Encode(*Settings);
    d.Settings = text.ok() ? *text : std::string();
  }
  d.Autosave = Autosave;
  d.ApplyStyle = ApplyStyle;
  // The Error tests true on failure, and reset() then makes sure that no partial text stays in the
  // record.
  if (EncodeInto(I18nProp, d.I18nProp, "")) d.I18nProp.reset();
  if (EncodeInto(UsePlace, d.UsePlace, "")) d.UsePlace.reset();
  if (!VerifyValue.empty()) d.VerifyValue = VerifyValue;
  d.ViewType = TextIfSet(ViewType);
  d.MinRefreshCycle = MinRefreshCycle;
  return d;
}

// Stops at the first member that fails, in the order below. Data keeps its earlier value when the
// record has none, so start from a fresh twin.
Error DashboardSchema::FromEntity(const entitys::Dashboard* e) {
  if (!e) return errors::New("dashboard is nil");
  Id = e->Id;
  Name = e->Name;
  Cover = TextOf(e->Cover);
  NeedPermission = TextOf(e->NeedPermission);
  Remark = TextOf(e->Remark);
  DraftStatus = TextOf(e->DraftStatus);
  Draft = TextOf(e->Draft);
  // The column's text as a JSON text value, not decoded.
  if (e->Data) Data = *e->Data;
  DashboardModel = TextOf(e->DashboardModel);
  Focus = e->Focus;
  IsDelete = e->IsDelete;
  NotShowCode = e->NotShowCode;
  CreateTime = conv::FormatTime(e->CreateTime);
  ModifyTime = conv::FormatTime(e->ModifyTime);
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->SiteObj, Site, "dashboard field Site err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->UserObj, User, "dashboard field user err, %s"));
  // Unlike the nested twins around it, this conversion has no error to return.
  TableData = conv::ObjectOf(e->TableData);
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->TableObj, Table, "dashboard field table err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->CatalogObj, Catalog, "dashboard field catalog err, %s"));
  // Stricter than ToEntity: settings that cannot be decoded end the conversion, and so do i18nProp
  // and usePlace further down.
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Settings, Settings, "dashboard field Settings err, %s"));
  Autosave = e->Autosave;
  ApplyStyle = e->ApplyStyle;
  Resource = TextOf(e->Resource);
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->I18nProp, I18nProp, "dashboard field I18nProp err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->UsePlace, UsePlace, "dashboard field UsePlace err, %s"));
  VerifyValue = e->VerifyValue;
  ViewType = TextOf(e->ViewType);
  MinRefreshCycle = e->MinRefreshCycle;
  return Error();
}

// ------------------------------------------------------------------ Site

Result<Site> SiteSchema::ToEntity() const {
  // Any encoding failure returns at once and the half-built record is discarded, so a caller gets
  // either a complete record or an error.
  entitys::Site s;
  s.Id = Id;
  s.Name = Name;
  s.Terminal = TextIfSet(Terminal);
  s.TerminalType = TextIfSet(TerminalType);
  s.DashboardId = conv::IdOfTwin(Dashboard);
  s.ThemeID = conv::IdOfTwin(Theme);
  VELQOR_RETURN_IF_ERROR(EncodeInto(TerminalSize, s.TerminalSize, "siteSchema field TerminalSize err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Routes, s.Routes, "siteSchema field Routes err, %s"));
  s.IsDefault = IsDefault;
  VELQOR_RETURN_IF_ERROR(EncodeInto(HomeRoute, s.HomeRoute, "siteSchema field HomeRoute err, %s"));
  // The encoder's own error, not wrapped.
  VELQOR_RETURN_IF_ERROR(EncodeInto(Settings, s.Settings, ""));
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, s.I18nProp, "siteSchema field I18nProp err, %s"));
  s.MinRefreshCycle = MinRefreshCycle;
  return s;
}

Error SiteSchema::FromEntity(const entitys::Site* e) {
  if (!e) return errors::New("site is nil");
  Id = e->Id;
  Name = e->Name;
  MinRefreshCycle = e->MinRefreshCycle;
  Terminal = TextOf(e->Terminal);
  TerminalType = TextOf(e->TerminalType);
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->DashboardObj, Dashboard, "site field dashboard err, %s"));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->ThemeObj, Theme, "site field Theme err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->TerminalSize, TerminalSize, "site field TerminalSize err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Routes, Routes, "site field Routes err, %s"));
  CreateTime = conv::FormatTime(e->CreateTime);
  IsDefault = e->IsDefault;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->HomeRoute, HomeRoute, "site field HomeRoute err, %s"));
  // A site without stored settings gets an empty object instead of an absent one, so readers of
  // the twin find an object either way. The else branch also clears settings left from earlier
  // use.
  if (e->Settings) {
    VELQOR_RETURN_IF_ERROR(DecodeInto(e->Settings, Settings, "site field settings err, %s"));
  } else {
    Settings = Object{};
  }
  return DecodeInto(e->I18nProp, I18nProp, "site field I18nProp err, %s");
}

// ------------------------------------------------------------------ Table

Result<Table> TableSchema::ToEntity() const {
  entitys::Table t;
  t.Id = Id;
  t.Title = Title;
  t.ShowField = TextIfSet(ShowField);
  t.Icon = TextIfSet(Icon);
  t.CreatorID = conv::IdOfTwin(Creator);
  t.Order = Order;
  VELQOR_RETURN_IF_ERROR(EncodeInto(Schema, t.Schema, "tableSchema field schema err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Permission, t.Permission, "tableSchema field permission err, %s"));
  // Encoded by hand: the result is checked before its text is moved out, and a failure is wrapped
  // with the member's name. Without a DataSource the record's member is left untouched.
  if (DataSource) {
    auto text = conv::Encode(*DataSource);
    if (!text.ok()) return conv::Fail("tableSchema field dataSource err, %s", text.error());
    t.DataSource = std::move(*text);
  }
  VELQOR_RETURN_IF_ERROR(EncodeInto(Function, t.Function, "tableSchema field function err, %s"));
  t.CatalogID = conv::IdOfTwin(Catalog);
  // The extra true is passed for this member alone in this method. FromEntity does not mirror it:
  // there Function and Activeview pass it and DefaultProperties does not, so keep each call's
  // arguments when moving lines.
  VELQOR_RETURN_IF_ERROR(
      EncodeInto(DefaultProperties, t.DefaultProperties, "tableSchema field DefaultProperties err, %s", true));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Draft, t.Draft, "tableSchema field Draft err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(I18nProp, t.I18nProp, "tableSchema field I18nProp err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(Activeview, t.Activeview, "tableSchema field Activeview err, %s"));
  VELQOR_RETURN_IF_ERROR(EncodeInto(LanguageType, t.LanguageType, "tableSchema field LanguageType err, %s"));
  return t;
}

Error TableSchema::FromEntity(const entitys::Table* e) {
  if (!e) return errors::New("table is nil");
  Id = e->Id;
  Title = e->Title;
  ShowField = TextOf(e->ShowField);
  Icon = TextOf(e->Icon);
  if (e->Creator) {
    // The one nested failure that does not end the conversion: an empty creator instead.
    auto creator = std::make_shared<UserSchema>();
    // A failed FromEntity may already have filled some members, so the twin is replaced by a new
    // one instead of being kept half done.
    if (creator->FromEntity(e->Creator.get())) creator = std::make_shared<UserSchema>();
    Creator = std::move(creator);
  }
  Order = e->Order;
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Schema, Schema, "table field schema err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Permission, Permission, "table field permission err, %s"));
  // Decoded into a local first and moved over only on success, so a failure leaves DataSource as
  // it was. It also stays unchanged when the record has none.
  if (e->DataSource) {
    DataServiceOp op;
    if (Error err = conv::Decode(*e->DataSource, op)) return conv::Fail("table field dataSource err, %s", err);
    DataSource = std::move(op);
  }
  CreateTime = conv::FormatTime(e->CreateTime);
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Function, Function, "table field function err, %s", true));
  VELQOR_RETURN_IF_ERROR(conv::NestedFrom(e->CatalogObj, Catalog, "table field catalog err, %s"));
  VELQOR_RETURN_IF_ERROR(
      DecodeInto(e->DefaultProperties, DefaultProperties, "table field DefaultProperties err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Draft, Draft, "table field Draft err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->I18nProp, I18nProp, "table field I18nProp err, %s"));
  VELQOR_RETURN_IF_ERROR(DecodeInto(e->Activeview, Activeview, "table field Activeview err, %s", true));
  return DecodeInto(e->LanguageType, LanguageType, "table field LanguageType err, %s");
}

}  // namespace velqor::service::entitys
