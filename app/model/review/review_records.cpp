/*
 * Builds the review records from JSON replies that are already parsed. Each fromJson first checks
 * that it was given a JSON object. It then reads each member through the json_fields readers into
 * a fresh record. List members go through json_fields::recordList, whose type argument names the
 * record each entry becomes. The created contact and the connect reply's pending and history
 * blocks are read the same way from their nested objects. The file-local optionalTexts reads the
 * contact's optional list of tag strings.
 */
#include "app/model/review/review_records.hpp"

#include "app/model/common/json_fields.hpp"

using tidewick::Json;

namespace {

// An absent key gives none, so a contact with no tags member differs from one with an empty list.
// A present member that is not an array throws a tidewick::Error naming the key and the JSON type
// found.
std::optional<QStringList> optionalTexts(const Json& object, const std::string& key) {
  const Json* list = json_fields::optionalMember(object, key);
  if (list == nullptr) return std::nullopt;
  if (!list->is_array()) {
    throw tidewick::Error("invalid type: " + std::string(list->type_name()) + ", expected a list for `" + key + "`");
  }
  QStringList texts;
  // Elements keep their order, and each one is read by tidewick::string_field with the list's own
  // key passed along.
  for (const Json& text : *list) texts.push_back(QString::fromStdString(tidewick::string_field(text, key)));
  return texts;
}

}  // namespace

// Nine members go through the required readers. Only linkedContactId goes through an optional one,
// so it alone may be missing from a row.
ReviewConversation ReviewConversation::fromJson(const Json& object) {
  json_fields::requireObject(object, "ReviewConversation");
  ReviewConversation row;
  row.id = json_fields::requiredString(object, "id");
  row.chatId = json_fields::requiredInt64(object, "chatId");
  row.handle = json_fields::requiredString(object, "handle");
  row.service = json_fields::requiredString(object, "service");
  row.title = json_fields::requiredString(object, "title");
  row.preview = json_fields::requiredString(object, "preview");
  row.lastMessageAt = json_fields::requiredDouble(object, "lastMessageAt");
  row.pendingCount = json_fields::requiredInt64(object, "pendingCount");
  row.ignored = json_fields::requiredBool(object, "ignored");
  row.linkedContactId = json_fields::optionalString(object, "linkedContactId");
  return row;
}

ReviewContact ReviewContact::fromJson(const Json& object) {
  json_fields::requireObject(object, "ReviewContact");
  ReviewContact contact;
  contact.id = json_fields::requiredString(object, "id");
  contact.name = json_fields::requiredString(object, "name");
  contact.email = json_fields::optionalString(object, "email");
  contact.phone = json_fields::optionalString(object, "phone");
  // tags stays none when the member is absent, and becomes an empty list for `[]`.
  contact.tags = optionalTexts(object, "tags");
  return contact;
}

ReviewListResponse ReviewListResponse::fromJson(const Json& object) {
  json_fields::requireObject(object, "ReviewListResponse");
  ReviewListResponse list;
  list.historyEnabled = json_fields::requiredBool(object, "historyEnabled");
  list.pendingCount = json_fields::requiredInt64(object, "pendingCount");
  // The element type given to recordList decides that each entry is read as a ReviewConversation.
  list.conversations = json_fields::recordList<ReviewConversation>(object, "conversations");
  return list;
}

ReviewLookupResponse ReviewLookupResponse::fromJson(const Json& object) {
  json_fields::requireObject(object, "ReviewLookupResponse");
  ReviewLookupResponse lookup;
  lookup.contacts = json_fields::recordList<ReviewContact>(object, "contacts");
  lookup.approvedContactId = json_fields::optionalString(object, "approvedContactId");
  return lookup;
}

ReviewCreateResponse ReviewCreateResponse::fromJson(const Json& object) {
  json_fields::requireObject(object, "ReviewCreateResponse");
  // The "contact" member is taken with tidewick::required_member and read as a whole
  // ReviewContact. All its member checks are the contact's own.
  return ReviewCreateResponse{ReviewContact::fromJson(tidewick::required_member(object, "contact"))};
}

ReviewConnectResponse ReviewConnectResponse::fromJson(const Json& object) {
  json_fields::requireObject(object, "ReviewConnectResponse");
  ReviewConnectResponse connect;
  connect.historyEnabled = json_fields::optionalBool(object, "historyEnabled");
  connect.historyRequested = json_fields::optionalString(object, "historyRequested");
  // pending and history are each read only when present. A present block is checked as an object,
  // and each of its counts goes through a required reader, so a missing count is not read as zero.
  if (const Json* pending = json_fields::optionalMember(object, "pending")) {
    json_fields::requireObject(*pending, "pending");
    connect.pending = PendingResult{json_fields::requiredInt64(*pending, "delivered"),
                                    json_fields::requiredInt64(*pending, "missing")};
  }
  if (const Json* history = json_fields::optionalMember(object, "history")) {
    json_fields::requireObject(*history, "history");
    connect.history = HistoryResult{
        json_fields::requiredInt64(*history, "imported"), json_fields::requiredInt64(*history, "skipped"),
        json_fields::requiredInt64(*history, "skippedFiles"), json_fields::requiredInt64(*history, "duplicates"),
        json_fields::requiredBool(*history, "capped")};
  }
  return connect;
}
