/*
 * Serializes a readiness-probe result into an ordered JSON object for the tracker's snapshot file,
 * with keys following the struct's field order.
 */
#include "app/model/messages_setup/messages_setup_status.hpp"

#include "app/model/common/json_fields.hpp"

using json_fields::putIfPresent;

tidewick::OrderedJson MessagesSetupStatus::toJson() const {
  tidewick::OrderedJson object = tidewick::OrderedJson::object();
  putIfPresent(object, "signedIn", signedIn);
  putIfPresent(object, "iCloudOn", iCloudOn);
  putIfPresent(object, "smsOnMac", smsOnMac);
  tidewick::OrderedJson addresses = tidewick::OrderedJson::array();
  // Each address goes through json_fields::text in list order, so the order and duplicates of
  // reachedAt carry into the array unchanged.
  for (const QString& address : reachedAt) addresses.push_back(json_fields::text(address));
  object["reachedAt"] = std::move(addresses);
  putIfPresent(object, "defaultSender", defaultSender);
  putIfPresent(object, "defaultSenderIssue", defaultSenderIssue);
  putIfPresent(object, "defaultSenderDiagnosticCode", defaultSenderDiagnosticCode);
  return object;
}
