#include "account/sync_records.hpp"

#include "util/json/record.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(PrepareAccountSettingsSyncRequest, "PrepareAccountSettingsSyncRequest",
    json::field("userId", &PrepareAccountSettingsSyncRequest::user_id),
    json::field("password", &PrepareAccountSettingsSyncRequest::password),
    json::field("deviceName", &PrepareAccountSettingsSyncRequest::device_name))

VV_JSON_SCHEMA(AccountSettingsSyncUserRequest, "AccountSettingsSyncUserRequest",
    json::field("userId", &AccountSettingsSyncUserRequest::user_id))

VV_JSON_SCHEMA(AccountSettingsSyncSelectedRequest, "AccountSettingsSyncSelectedRequest",
    json::field("userId", &AccountSettingsSyncSelectedRequest::user_id),
    json::field("categoryIds", &AccountSettingsSyncSelectedRequest::category_ids))
// clang-format on

}  // namespace vv::account
