/*
 * Holds the groups listing for the review sheet and turns participants into CRM contact links.
 * load runs the groups command and stores either the membership or a fixed error text. contactLink
 * passes the stored locationId to contactURL. contactURL gives a link only when both ids are plain
 * ASCII alphanumerics and the account's current address is the https conversations page of that
 * same location. openConversation and closeConversation set and clear the group shown over the
 * sheet.
 */
#include "app/model/review/group_review_sheet.hpp"

#include <QUrl>

#include "app/model/common/json_fields.hpp"
#include "app/platform/workspace.hpp"

using tidewick::Json;

namespace {

using Group = GroupReviewSheet::Membership::Group;
using Member = Group::Member;

// Ids that go into a CRM path as they are: ASCII letters and digits only.
bool plainId(const QString& id) {
  // An empty id is refused, so a path segment is never blank. "ab12" passes; "ab-12" and "ab%2F"
  // do not.
  if (id.isEmpty()) return false;
  for (const QChar c : id) {
    const char16_t u = c.unicode();
    // Only ASCII ranges are accepted, so a non-ASCII letter such as "é" fails too.
    const bool alnum = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

Member Member::fromJson(const Json& object) {
  json_fields::requireObject(object, "Member");
  // contactId may be absent; contactLink then shows nothing for that participant.
  return Member{json_fields::requiredString(object, "address"), json_fields::optionalString(object, "contactId")};
}

Group Group::fromJson(const Json& object) {
  json_fields::requireObject(object, "Group");
  Group group;
  group.id = json_fields::requiredString(object, "id");
  group.name = json_fields::optionalString(object, "name");
  group.members = json_fields::recordList<Member>(object, "members");
  return group;
}

GroupReviewSheet::Membership GroupReviewSheet::Membership::fromJson(const Json& object) {
  json_fields::requireObject(object, "Membership");
  Membership membership;
  membership.locationId = json_fields::requiredString(object, "locationId");
  membership.groups = json_fields::recordList<Group>(object, "groups");
  return membership;
}

GroupReviewSheet::GroupReviewSheet(const Account& account, ReviewCommandRunner& runner, platform::Workspace& workspace,
                                   QObject* parent)
    : QObject(parent), account_(account), runner_(runner), workspace_(workspace) {}

void GroupReviewSheet::load() {
  runner_.decode<Membership>(
      {QStringLiteral("groups")}, this,
      [this](const ReviewOutcome<Membership>& outcome) {
        if (outcome.ok()) {
          // A success stores the membership but leaves any earlier errorMessage_ as it was.
          membership_ = outcome.value();
          Q_EMIT membershipChanged();
        } else {
          // The cause stays out of sight: the agent's own texts are not the user's.
          errorMessage_ = kLoadFailed;
          Q_EMIT errorMessageChanged();
        }
      },
      ReviewCommandRunner::kReadRunLimit);
}

void GroupReviewSheet::openConversation(const Membership::Group& group) {
  // Always emits, even when the same group is chosen again.
  selectedGroup_ = group;
  Q_EMIT selectedGroupChanged();
}

void GroupReviewSheet::closeConversation() {
  // Closing when no group is open emits nothing.
  if (!selectedGroup_) return;
  selectedGroup_.reset();
  Q_EMIT selectedGroupChanged();
}

QString GroupReviewSheet::title(const Membership::Group& group) {
  if (group.name && !group.name->isEmpty()) return *group.name;
  return QStringLiteral("Unnamed group");
}

std::optional<QUrl> GroupReviewSheet::contactURL(const QString& location, const QString& contact) const {
  // Both ids are checked before the account is read, so neither can add path segments or escapes.
  if (!plainId(location) || !plainId(contact)) return std::nullopt;
  // Read afresh: the address changes with the account and is emptied on unpairing.
  const QUrl conversations(account_.conversationsURL(), QUrl::StrictMode);
  if (!conversations.isValid()) return std::nullopt;  // an empty address too
  // Exactly "https", as written: the parser would lower-case another spelling.
  if (conversations.scheme() != QStringLiteral("https") ||
      !account_.conversationsURL().startsWith(QStringLiteral("https:"))) {
    return std::nullopt;
  }
  // A host is required, and any user name or password refuses the link.
  if (conversations.host().isEmpty()) return std::nullopt;
  if (!conversations.userName().isEmpty() || !conversations.password().isEmpty()) return std::nullopt;
  // Only the conversations page of this very location vouches for its contact pages.
  const QString prefix = QStringLiteral("/v2/location/") + location;
  // The path is compared fully decoded and must match exactly. For example, location abc needs
  // /v2/location/abc/conversations/conversations, and any extra segment fails.
  if (conversations.path(QUrl::FullyDecoded) != prefix + QStringLiteral("/conversations/conversations")) {
    return std::nullopt;
  }
  // The page is rebuilt from scheme, host and port only, so any query or fragment of the
  // conversations address is dropped.
  QUrl page;
  page.setScheme(conversations.scheme());
  page.setHost(conversations.host());
  page.setPort(conversations.port());
  page.setPath(prefix + QStringLiteral("/contacts/detail/") + contact);
  if (!page.isValid()) return std::nullopt;
  return page;
}

GroupReviewSheet::ContactLink GroupReviewSheet::contactLink(const Membership::Group::Member& member) const {
  // No contactId gives Kind::none. A contactId with no loaded membership, or for which no URL can
  // be formed, gives unavailable.
  if (!member.contactId) return {};
  if (membership_) {
    if (const auto url = contactURL(membership_->locationId, *member.contactId)) {
      return {ContactLink::Kind::link, *url};
    }
  }
  return {ContactLink::Kind::unavailable, {}};
}

void GroupReviewSheet::openContact(const QUrl& url) {
  // The result of the open is ignored.
  workspace_.open(url, [](bool) {});
}
