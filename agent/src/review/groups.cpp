/*
 * Parses group reply requests, maps receipt statuses to the short label the app shows, reads a
 * group's participants from the Messages database, and lists group chats with each member's linked
 * contact. list first builds a handle-to-contact map from the service's approved links. It then
 * walks the reader's groups, turning each member address into a handle and looking it up, unless
 * the store marks that handle as ignored.
 */
#include "agent/src/review/groups.hpp"

#include <algorithm>
#include <map>

#include "agent/src/api.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

namespace groups {

using tidewick::Error;
using tidewick::Json;

GroupReply GroupReply::parse(std::string_view json) {
  const Json value = tidewick::parse_json(json);
  if (!value.is_object()) {
    throw Error("invalid type: " + std::string(value.type_name()) + ", expected struct GroupReply");
  }
  // Any key outside these three is rejected before a field is read.
  tidewick::only_members(value, {"requestId", "members", "text"});
  GroupReply reply;
  reply.request_id = tidewick::string_field(tidewick::required_member(value, "requestId"), "requestId");
  const Json& members = tidewick::required_member(value, "members");
  if (!members.is_array()) {
    throw Error("invalid type: " + std::string(members.type_name()) + ", expected a sequence for `members`");
  }
  // Each member must be a string; the first one that is not fails the whole parse.
  for (const Json& member : members) reply.members.push_back(tidewick::string_field(member, "members"));
  reply.text = tidewick::string_field(tidewick::required_member(value, "text"), "text");
  return reply;
}

std::string_view status_label(receipts::Status status) {
  switch (status) {
    case receipts::Status::not_sent:
      return "not_sent";
    case receipts::Status::sent:
    // delivered and read collapse into "sent", so this label never tells them apart.
    case receipts::Status::delivered:
    case receipts::Status::read:
      return "sent";
    case receipts::Status::failed:
      return "failed";
    case receipts::Status::unknown:
      return "unknown";
  }
  return "unknown";
}

std::vector<std::string> participants(messages::Messages& reader, std::int64_t chat_id) {
  // The LEFT JOIN keeps a join row whose handle row is missing, which leaves column 0 null for
  // read_text.
  sqlite::Use rows(reader.statement(
      "SELECT h.id FROM chat_handle_join j LEFT JOIN handle h ON h.ROWID=j.handle_id WHERE j.chat_id=?"));
  rows->bind(1, chat_id);
  std::vector<std::string> ids;
  while (rows->step()) ids.push_back(rows->read_text(0));
  return ids;
}

Json list(const Json& links_reply, messages::Messages& reader, store::Store& state, const std::string& location) {
  // Stricter than the conversation list: a link the service should never send fails the listing.
  std::map<std::string, std::string> linked;
  for (const Json& link : api::array(links_reply, "links")) {
    const auto approved = link.is_object() ? link.find("approved") : link.end();
    // A non-object or unapproved entry fails the whole listing, whereas the conversation list
    // skips such links.
    if (!link.is_object() || approved == link.end() || !approved->is_boolean() || !approved->get<bool>()) {
      throw Error("Unapproved contact link");
    }
    std::string handle = api::required(link, "handle");
    std::string contact = api::required(link, "contact_id");
    // A second link for the same handle fails the listing rather than one of them being picked.
    if (!linked.emplace(std::move(handle), std::move(contact)).second) throw Error("Ambiguous contact link");
  }

  Json listed = Json::array();
  for (const messages::Group& group : reader.groups()) {
    Json members = Json::array();
    for (const std::string& address : group.members) {
      Json contact = nullptr;
      const std::optional<std::string> handle = messages::handle(address);
      // An address that does not parse as a handle, or an ignored handle, gets a null contactId.
      if (handle && !state.ignored(location, *handle)) {
        if (const auto found = linked.find(*handle); found != linked.end()) contact = found->second;
      }
      members.push_back(Json{{"address", address}, {"contactId", std::move(contact)}});
    }
    listed.push_back(Json{
        {"id", group.guid}, {"members", std::move(members)}, {"name", group.name ? Json(*group.name) : Json(nullptr)}});
  }
  return Json{{"groups", std::move(listed)}, {"locationId", location}};
}

}  // namespace groups
