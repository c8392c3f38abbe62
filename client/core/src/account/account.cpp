/*
 * Turns accounts, shops and account groups into JSON objects. Absent optional fields are written
 * as null, so their keys stay present; the trash dates of an account are the exception.
 */
#include "account/account.hpp"

#include "common/json_optional.hpp"

namespace merxel {

Json to_json(AccountState s) {
  return Json(name_of(s));
}

Json to_json(const Account& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["tenant_id"] = a.tenant_id;
  j["platform_id"] = a.platform_id;
  j["label"] = a.label;
  j["login_name"] = json_or_null(a.login_name);
  j["login_hint"] = json_or_null(a.login_hint);
  j["profile_path"] = json_or_null(a.profile_path);
  j["debug_port"] = json_or_null(a.debug_port);
  j["last_login_at"] = json_or_null(a.last_login_at);
  j["external_user_id"] = json_or_null(a.external_user_id);
  j["collect_enabled"] = a.collect_enabled;
  j["state"] = to_json(a.state);
  // The proxy's own to_json decides what is visible: whether a password exists and where it is
  // kept, but neither the password nor its sealed form.
  j["proxy"] = a.proxy ? to_json(*a.proxy) : Json(nullptr);
  j["remark"] = json_or_null(a.remark);
  j["group_id"] = json_or_null(a.group_id);
  // Both keys are missing for an account outside the trash, so the presence of `deleted_at` tells
  // the two cases apart. Within the trash, `purge_at` can still be null.
  if (a.deleted_at) {
    j["deleted_at"] = *a.deleted_at;
    j["purge_at"] = json_or_null(a.purge_at);
  }
  return j;
}

Json to_json(const Shop& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["account_id"] = s.account_id;
  j["platform_shop_id"] = json_or_null(s.platform_shop_id);
  j["shop_name"] = s.shop_name;
  j["is_primary"] = s.is_primary;
  return j;
}

Json to_json(const AccountGroup& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["color"] = g.color;
  return j;
}

}  // namespace merxel
