/*
 * Shared helpers for talking to the cloud service. They build a request that carries the bearer
 * token, and they read typed members out of the service's JSON replies without throwing.
 */
#include "app/model/common/cloud_exchange.hpp"

#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace cloud {

platform::HttpRequest bearerRequest(QByteArray method, const QString& url, const QString& token) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = QUrl(url, QUrl::StrictMode);
  request.headers.append({"Authorization", "Bearer " + token.toUtf8()});
  request.followRedirects = false;  // the token goes to the service only
  return request;
}

std::optional<tidewick::Json> jsonBody(const QByteArray& body) {
  try {
    // A parse error is swallowed below. "42" parses but is a scalar and gives none; "{}" gives an
    // empty object.
    auto json = tidewick::parse_json(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (json.is_object() || json.is_array()) return json;
  } catch (const tidewick::Error&) {
  }
  return std::nullopt;
}

const tidewick::Json* member(const tidewick::Json& object, const char* key) {
  // Anything but an object, an array included, has no members.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<bool> boolMember(const tidewick::Json& object, const char* key) {
  const tidewick::Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double number = value->get<double>();
    // Other numbers, such as 2 or 0.5, and strings such as "true" give none.
    if (number == 0) return false;
    if (number == 1) return true;
  }
  return std::nullopt;
}

bool isTrue(const tidewick::Json& object, const char* key) {
  const tidewick::Json* value = member(object, key);
  // Unlike boolMember, the number 1 here does not count as true.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<QString> stringMember(const tidewick::Json& object, const char* key) {
  const tidewick::Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

}  // namespace cloud
