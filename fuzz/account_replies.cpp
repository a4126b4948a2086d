// The service's replies to the app: the pairing reply and the account reply,
// each answered through the HTTPS fake to a model that asked for it, and the
// account reply's CRM details on their own. Checks that a pairing stores
// exactly the reply's token (also in agent.json, which reads back to it),
// that only a 401 unpairs, that a usable account reply shows what it holds
// (web addresses only as https) and that the CRM details written back as a
// reply read back equal.
#include <QRegularExpression>

#include "app/model/pairing/device_credentials.hpp"
#include "common/config_files.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fuzz/app_model_rig.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tidewick::Json;
namespace files = tidewick::config_files;

// The exact texts the model must show when it refuses a pairing; a check compares them character
// for character.
const QString kUnreachable = QStringLiteral("Could not reach Tidewick.");
const QString kBadCode = QStringLiteral("Get a new pairing code from your CRM.");
const QString kNotConfirmed = QStringLiteral("Tidewick couldn\u2019t confirm pairing. Check the app in your CRM.");
// Placed in the keychain before the account start-up, so the model starts with a stored token.
const QString kToken = QStringLiteral("t0k3n-of-the-account");

// The reply: none (a network failure) or a status, and the body.
platform::HttpResult reply(unsigned status, std::string_view body) {
  // 200 fills three of the eight entries, so picks land on it more often than on the others.
  // Example: a status pick of 13 gives 13 % 8 = 5, which is 401.
  static constexpr int kStatuses[] = {0, 200, 200, 200, 400, 401, 201, 500};
  const int code = kStatuses[status % std::size(kStatuses)];
  // The 0 entry gives no reply at all, with a network failure kind.
  if (code == 0) return {std::nullopt, platform::HttpFailure::network, QStringLiteral("refused")};
  // The fuzz input itself becomes the body of the reply.
  return platform::FakeHttpsClient::reply(code, QByteArray(body.data(), static_cast<qsizetype>(body.size())));
}

// The body as the strict reader takes it, when it is an object.
std::optional<Json> object(const platform::HttpResult& result) {
  if (!result.reply) return std::nullopt;
  try {
    Json json = tidewick::parse_json(
        std::string_view(result.reply->body.constData(), static_cast<std::size_t>(result.reply->body.size())));
    // A body that parses to an array or a scalar still gives none here.
    if (json.is_object()) return json;
  } catch (const tidewick::Error&) {
  }
  return std::nullopt;
}

// Unlike object, this also accepts a top-level array. It reads result.reply without testing it, so
// callers test for a missing reply first, as both callers do with ||.
bool parses(const platform::HttpResult& result) {
  try {
    const Json json = tidewick::parse_json(
        std::string_view(result.reply->body.constData(), static_cast<std::size_t>(result.reply->body.size())));
    return json.is_object() || json.is_array();
  } catch (const tidewick::Error&) {
    return false;
  }
}

// A missing key or a non-string value gives none; numbers are not turned into text.
std::optional<QString> text(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->get<std::string>());
}

// true, or the number 1, as the service's flags are read.
bool flagSet(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  // Among numbers only a value equal to 1 counts, compared as a double, so 1.0 counts and 2 does
  // not.
  return found->is_number() && found->get<double>() == 1;
}

// Present means a boolean, or a number equal to 0 or 1; the account reply is treated as unusable
// without it.
bool flagPresent(const Json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() &&
         (found->is_boolean() || (found->is_number() && (found->get<double>() == 0 || found->get<double>() == 1)));
}

// agent.json in the rig home's configuration folder; a refused pairing and a 401 must both leave
// it absent.
bool agentConfExists() {
  return std::filesystem::exists(files::path(files::default_folder(fuzz::AppModelRig::home()), files::kAgent));
}

// ---- The CRM details ----

// The details written back as the members of a reply they come from.
Json written(const CRMAccountDetails& details) {
  // Rebuilds reply members from the details so that CRMAccountDetails of the result can be
  // compared with the details it came from.
  Json reply = Json::object();
  const auto put = [&reply](const char* key, const std::optional<QString>& value) {
    if (value) reply[key] = value->toStdString();
  };
  put("agency_name", details.agencyName);
  put("agency_logo_url", details.agencyLogoURL);
  put("location_name", details.locationName);
  put("marketplace_plan_name", details.planName);
  put("marketplace_status_label", details.marketplaceStatus);
  // A location name field that was seen but gave no text is written as null, so the field stays
  // seen on reading back.
  if (!details.locationName && details.hasLocationNameField) reply["location_name"] = nullptr;
  if (details.marketplaceURL) {
    QUrl conversations = *details.marketplaceURL;
    // The integration path is /v2/location/<id>/integration. Split on '/', section 0 is the empty
    // piece before the leading slash, so section 3 is the id. The conversations address is rebuilt
    // on the same host with that id.
    const QString location = conversations.path().section(QLatin1Char('/'), 3, 3);
    conversations.setPath(QStringLiteral("/v2/location/") + location + QStringLiteral("/conversations/conversations"));
    reply["location_id"] = location.toStdString();
    reply["conversations_url"] = conversations.toString(QUrl::FullyEncoded).toStdString();
  }
  return reply;
}

void checkDetails(const Json& reply, const CRMAccountDetails& details) {
  if (details.marketplaceURL) {
    const QUrl& url = *details.marketplaceURL;
    // The id must be exactly 20 ASCII letters or digits, and \A and \z anchor the whole encoded
    // path.
    static const QRegularExpression kPath(QStringLiteral("\\A/v2/location/[A-Za-z0-9]{20}/integration\\z"));
    fuzz::check(url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
                    url.userInfo().isEmpty() && url.port() == -1 && !url.hasQuery() && !url.hasFragment() &&
                    kPath.match(url.path(QUrl::FullyEncoded)).hasMatch(),
                "the integration page is an https page of the location");
    const auto conversations = text(reply, "conversations_url");
    fuzz::check(conversations && QUrl(*conversations, QUrl::StrictMode).host() == url.host(),
                "the integration page is on the conversations page's host");
    fuzz::check(QUrl(url.toString(QUrl::FullyEncoded), QUrl::StrictMode) == url,
                "the integration page reads back from its text");
  }
  // The flag follows only whether the key exists, whatever its value is.
  fuzz::check(details.hasLocationNameField == reply.contains("location_name"), "the location name's field is seen");
  const Json again = written(details);
  const CRMAccountDetails reread(again);
  // Prints the rebuilt reply before the failing check, so the mismatch can be seen.
  if (!(reread == details)) std::fprintf(stderr, "written back: %s\n", again.dump().c_str());
  fuzz::check(reread == details, "CRM details written back read back equal");
}

// ---- Pairing ----

void pairingReply(const platform::HttpResult& result) {
  fuzz::AppModelRig rig;
  AppModel& model = rig.start();
  // The check below expects exactly one unanswered request, so start-up events are drained before
  // pairing.
  fuzz::drainEvents();
  model.setPairingCode(QStringLiteral("482 913"));
  bool done = false;
  model.pair([&done] { done = true; });
  fuzz::check(rig.https.unanswered() == 1 && rig.https.requests.back().url.path() == QStringLiteral("/v1/devices/pair"),
              "Pair sends one pairing request");
  fuzz::check(rig.https.answer(result), "the pairing request is answered");
  // Up to 16 rounds of events let the model handle the answer; a pairing still unfinished after
  // that fails the next check.
  for (int round = 0; round < 16 && !done; ++round) fuzz::drainEvents();
  fuzz::check(done, "a pairing finishes");
  fuzz::check(!model.isPairing(), "a finished pairing is no longer under way");

  const std::optional<Json> body = object(result);
  const auto token = body ? text(*body, "token") : std::nullopt;
  // Acceptance needs all of these: a reply, status 200, an object body, ok set, a string token,
  // and a token the credentials class calls usable. Example: status 201 with ok and a token is
  // refused, because 201 is not 200.
  const bool accepted = result.reply && result.reply->status == 200 && body && flagSet(*body, "ok") && token &&
                        DeviceCredentials::isUsableToken(*token);
  // Reads through the same keychain and home folder as the model, so it sees whatever the pairing
  // stored.
  DeviceCredentials credentials(rig.keychain, fuzz::AppModelRig::home());
  fuzz::check(model.paired() == accepted, "a pairing succeeds exactly on an accepted token");
  if (accepted) {
    fuzz::check(model.lastError().isEmpty(), "a pairing that succeeds shows no error");
    fuzz::check(credentials.readDeviceToken() == token, "the keychain holds the reply's token");
    fuzz::check(credentials.readAgentDeviceToken() == token, "agent.json reads back the reply's token");
    const auto location = text(*body, "location_id");
    if (location && !location->isEmpty()) {
      fuzz::check(model.lastLocationId() == *location, "the reply's location is the one in use");
    }
    return;
  }
  const bool badCode =
      result.reply && result.reply->status == 400 && body && text(*body, "error") == QStringLiteral("bad_code");
  // No reply, or a body that is neither an object nor an array, means unreachable. A 400 whose
  // error is "bad_code" asks for a new code. Anything else is unconfirmed. Example: status 500
  // with body [] parses, is not bad_code, and expects kNotConfirmed.
  const QString expected = !result.reply || !parses(result) ? kUnreachable : badCode ? kBadCode : kNotConfirmed;
  fuzz::check(model.lastError() == expected, "a refused pairing says why");
  fuzz::check(rig.keychain.items.empty() && !agentConfExists(), "a refused pairing stores nothing");
}

// ---- The account ----

void accountReply(const platform::HttpResult& result) {
  fuzz::AppModelRig rig;
  // Seeds the token under the credentials' keychain service and account, so the model starts with
  // a stored device token.
  rig.keychain.items[{DeviceCredentials::keychainService, DeviceCredentials::keychainAccount}] = kToken.toUtf8();
  // Full Disk Access alone: the status rule passes and no agent starts.
  rig.disk.files[QString::fromStdString((fuzz::AppModelRig::home() / "Library/Messages/chat.db").string())] = {
      0, QByteArray("SQLite format 3\0", 16)};
  AppModel& model = rig.start();
  // Waits up to 16 rounds of events for the start-up's account request to appear.
  for (int round = 0; round < 16 && rig.https.sentTo(QStringLiteral("/v1/devices/me")).empty(); ++round) {
    fuzz::drainEvents();
  }
  fuzz::check(rig.https.answer(QStringLiteral("/v1/devices/me"), result), "the start-up asks for the account");
  fuzz::drainEvents();

  // A 401 is tested before the body is read, so it unpairs whatever the body holds.
  if (result.reply && result.reply->status == 401) {
    fuzz::check(!model.paired() && model.status() == QStringLiteral("Not paired"), "a 401 unpairs");
    fuzz::check(rig.keychain.items.empty() && !agentConfExists(), "an unpairing forgets the token");
    return;
  }
  fuzz::check(model.paired(), "only a 401 unpairs");
  // A network failure, or a body that is neither an object nor an array, counts as an unreachable
  // service, and the model stays paired.
  if (!result.reply || !parses(result)) {
    fuzz::check(model.status() == QStringLiteral("Cannot reach Tidewick") && !model.online() && !model.accountDetails(),
                "an unreadable reply is an unreachable service");
    return;
  }
  const std::optional<Json> body = object(result);
  // A readable reply still needs status 200, an object body, ok set and an online flag present
  // before any account field is shown. Example: status 200 with body [1] parses but is not an
  // object, so it lands here.
  if (result.reply->status != 200 || !body || !flagSet(*body, "ok") || !flagPresent(*body, "online")) {
    fuzz::check(
        model.status() == QStringLiteral("Connection status unavailable") && !model.online() && !model.accountDetails(),
        "an unusable reply leaves the status unavailable");
    return;
  }
  fuzz::check(model.online() == flagSet(*body, "online"), "online is the reply's flag");
  fuzz::check(model.status() == (model.online() ? QStringLiteral("Online") : QStringLiteral("Mac is connecting…")),
              "the status follows online");
  fuzz::check(model.accountDetails() == std::optional(CRMAccountDetails(*body)), "the CRM details are the reply's");
  fuzz::check(model.accountName() == text(*body, "account_name").value_or(QString()) &&
                  model.userName() == text(*body, "user_name").value_or(QString()) &&
                  model.userEmail() == text(*body, "user_email").value_or(QString()) &&
                  model.billingStatus() == text(*body, "billing_status").value_or(QString()),
              "the account's texts are the reply's");
  fuzz::check(model.fromNumber() == AppModel::prettyFrom(text(*body, "from_e164")), "the sender is the reply's");
  // Each kept address must be empty or equal to the reply's own text, and must parse strictly as
  // https with a host. Empty ones are skipped.
  const std::pair<const char*, QString> addresses[] = {{"user_photo_url", model.userPhotoURL()},
                                                       {"logo_url", model.logoURL()},
                                                       {"conversations_url", model.conversationsURL()}};
  for (const auto& [key, kept] : addresses) {
    if (kept.isEmpty()) continue;
    const QUrl url(kept, QUrl::StrictMode);
    fuzz::check(
        kept == text(*body, key) && url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty(),
        "a web address is kept only as the reply's https address");
  }
  const auto location = text(*body, "location_id");
  if (location && !location->isEmpty()) {
    fuzz::check(model.lastLocationId() == *location, "the reply's location is the one in use");
  }
  // The details the model kept also go through the URL, field and round-trip checks.
  checkDetails(*body, *model.accountDetails());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Qt is started once per process, before any input runs.
  fuzz::startQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  // 2 checks the details alone, 0 the pairing reply and 1 the account reply.
  const unsigned which = fuzz::pick(input, 3);
  if (which == 2) {
    // The details alone, from any JSON value.
    Json body;
    try {
      body = tidewick::parse_json(input);
    } catch (const tidewick::Error&) {
      return 0;
    }
    checkDetails(body, CRMAccountDetails(body));
    return 0;
  }
  // reply reduces this value modulo the size of its status table.
  const unsigned status = fuzz::pick(input, 256);
  const platform::HttpResult result = reply(status, input);
  if (which == 0) {
    pairingReply(result);
  } else {
    accountReply(result);
  }
  return 0;
}
