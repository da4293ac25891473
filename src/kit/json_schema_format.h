// Format assertions of the JSON Schema validator: each checker says whether
// a string is valid for one "format" name.
//
// Supported names: "date-time", "date", "time" (RFC 3339, leap second only at
// 23:59:60 UTC), "email" (dot-atom local part, host name or address literal
// domain), "hostname", "uri" (RFC 3986, scheme required), "uuid", "ipv4"
// (dotted quad, no leading zeros) and "ipv6" (RFC 4291 text, no zone).
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace kit::json_schema {

using FormatCheck = bool (*)(std::string_view);

// The checker of a format name, or nullptr when the name is not supported.
FormatCheck find_format_check(std::string_view name);

bool is_date_time(std::string_view text);
bool is_date(std::string_view text);
bool is_time(std::string_view text);
bool is_email(std::string_view text);
bool is_hostname(std::string_view text);
bool is_uri(std::string_view text);
bool is_uuid(std::string_view text);
bool is_ipv4(std::string_view text);
bool is_ipv6(std::string_view text);

}  // namespace kit::json_schema
