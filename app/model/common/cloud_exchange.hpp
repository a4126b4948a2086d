// What the app's exchanges with the cloud service share: the request that
// carries the device token and the reading of the service's JSON replies.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "app/platform/https_client.hpp"
#include "common/json.hpp"

namespace cloud {

// A request carrying the device token; it never follows a redirect.
platform::HttpRequest bearerRequest(QByteArray method, const QString& url, const QString& token);

// The body as JSON when its top level is an object or an array; none otherwise
// (empty, a bare scalar, or anything the strict reader refuses).
std::optional<tidewick::Json> jsonBody(const QByteArray& body);

const tidewick::Json* member(const tidewick::Json& object, const char* key);
// A boolean member; the numbers 0 and 1 count as false and true.
std::optional<bool> boolMember(const tidewick::Json& object, const char* key);
// A member that is exactly the JSON boolean true.
bool isTrue(const tidewick::Json& object, const char* key);
std::optional<QString> stringMember(const tidewick::Json& object, const char* key);

}  // namespace cloud
