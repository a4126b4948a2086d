/*
 * Backs one group chat view. refresh runs group-history and stores the entries; on failure it
 * clears them and sets a read notice. send builds a Reply from a fresh request id, the members'
 * addresses and the draft, and passes it as JSON on the agent's standard input for group-reply.
 * statusOf reduces the raw output to a status word, and finishSend maps that word to a notice.
 * sending_ guards a send from the press to its result. uncertain_ only ever becomes true, and once
 * set it blocks send and canSend for the life of the view.
 */
#include "app/model/review/group_conversation_view.hpp"

#include "app/model/common/json_fields.hpp"
#include "app/model/common/random_uuid.hpp"

using tidewick::Json;

namespace {

// The agent's answer to a reply, read plainly: the key must be exactly
// `status`. None when there is no usable answer.
std::optional<QString> statusOf(const ReviewOutcome<QByteArray>& output) {
  // A runner failure, or any tidewick::Error from parsing or from Result::fromJson, gives none;
  // finishSend treats none as unverified.
  if (!output.ok()) return std::nullopt;
  const QByteArray& bytes = output.value();
  try {
    // The view carries the array's explicit size, so the bytes need no terminator.
    const Json json = tidewick::parse_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return GroupConversationView::Result::fromJson(json).status;
  } catch (const tidewick::Error&) {
    return std::nullopt;
  }
}

}  // namespace

// Every key but sender is required; when sender is absent, senderLabel falls back to its
// placeholder.
GroupConversationView::Entry GroupConversationView::Entry::fromJson(const Json& object) {
  json_fields::requireObject(object, "Entry");
  Entry entry;
  entry.id = json_fields::requiredString(object, "id");
  entry.outgoing = json_fields::requiredBool(object, "outgoing");
  entry.sender = json_fields::optionalString(object, "sender");
  entry.body = json_fields::requiredString(object, "body");
  entry.at = json_fields::requiredInt64(object, "at");
  entry.attachments = json_fields::requiredInt64(object, "attachments");
  return entry;
}

GroupConversationView::History GroupConversationView::History::fromJson(const Json& object) {
  json_fields::requireObject(object, "History");
  return History{json_fields::recordList<Entry>(object, "messages")};
}

GroupConversationView::Result GroupConversationView::Result::fromJson(const Json& object) {
  json_fields::requireObject(object, "Result");
  return Result{json_fields::requiredString(object, "status")};
}

// OrderedJson keeps the keys as requestId, members, text. members is always written as an array,
// even when empty.
QByteArray GroupConversationView::Reply::encoded() const {
  tidewick::OrderedJson object = tidewick::OrderedJson::object();
  object["requestId"] = json_fields::text(requestId);
  tidewick::OrderedJson addresses = tidewick::OrderedJson::array();
  for (const QString& member : members) addresses.push_back(json_fields::text(member));
  object["members"] = std::move(addresses);
  object["text"] = json_fields::text(text);
  return QByteArray::fromStdString(tidewick::compact(object));
}

GroupConversationView::GroupConversationView(Group group, QString location, ReviewCommandRunner& runner,
                                             QObject* parent)
    : QObject(parent), group_(std::move(group)), location_(std::move(location)), runner_(runner) {}

void GroupConversationView::setDraft(const QString& draft) {
  if (draft_ == draft) return;
  draft_ = draft;
  Q_EMIT draftChanged();
}

// Requires a loaded history, at least two members, and a draft with visible text of at most
// kMaxTextBytes in UTF-8. For example, 6000 three-byte characters make 18000 bytes and fail,
// although the draft is only 6000 characters long.
bool GroupConversationView::canSend() const {
  return !sending_ && !uncertain_ && entries_.has_value() && group_.members.size() >= 2 &&
         !draft_.trimmed().isEmpty() && draft_.toUtf8().size() <= kMaxTextBytes;
}

void GroupConversationView::refresh() { refreshThen({}); }

// then runs after the outcome is applied, whether the read succeeded or failed; refresh passes an
// empty function, which is skipped.
void GroupConversationView::refreshThen(std::function<void()> then) {
  runner_.decode<History>(
      {QStringLiteral("group-history"), group_.id, location_}, this,
      [this, then = std::move(then)](const ReviewOutcome<History>& outcome) {
        if (outcome.ok()) {
          setEntries(outcome.value().messages);
        } else {
          // A failed read clears the entries, which keeps canSend false until a later read
          // succeeds.
          setEntries(std::nullopt);
          setNotice(kReadFailed);
        }
        if (then) then();
      },
      ReviewCommandRunner::kReadRunLimit);
}

void GroupConversationView::send() {
  // A second press while a send runs, or after an unclear outcome, is ignored.
  if (sending_ || uncertain_) return;
  setSending(true);
  QStringList members;
  for (const auto& member : group_.members) members.push_back(member.address);
  // A new id for every press: the agent sends each id at most once.
  const Reply reply{randomUuidText(), members, draft_};
  // If encoding fails, finishSend gets no status, so the composer locks just as it does for an
  // unverified send.
  QByteArray input;
  try {
    input = reply.encoded();
  } catch (const tidewick::Error&) {
    finishSend(std::nullopt);
    return;
  }
  // The raw output goes to statusOf rather than to a typed decode, and the reply bytes go on
  // standard input.
  runner_.runNative({QStringLiteral("review"), QStringLiteral("group-reply"), group_.id, location_}, input, this,
                    [this](const ReviewOutcome<QByteArray>& output) { finishSend(statusOf(output)); });
}

void GroupConversationView::finishSend(const std::optional<QString>& status) {
  // Only sent and not_sent leave sending possible. None, failed and any unrecognised word set
  // uncertain; for example, a status of "queued" gives kUnknown and locks the composer.
  if (!status) {
    setUncertain();
    setNotice(kUnverified);
  } else if (*status == QStringLiteral("sent")) {
    setNotice(kSent);
    // With the draft cleared, canSend stays false after sending_ drops, until new text is typed.
    setDraft(QString());
    // The reply shows in the history before the composer is free again.
    refreshThen([this] { setSending(false); });
    return;
  } else if (*status == QStringLiteral("not_sent")) {
    setNotice(kNotSent);
  } else if (*status == QStringLiteral("failed")) {
    setUncertain();
    setNotice(kFailed);
  } else {
    setUncertain();
    setNotice(kUnknown);
  }
  setSending(false);
}

// An empty name counts as no name.
QString GroupConversationView::title(const Group& group) {
  if (group.name && !group.name->isEmpty()) return *group.name;
  return QStringLiteral("Group conversation");
}

QString GroupConversationView::senderLabel(const Entry& entry) {
  if (entry.outgoing) return QStringLiteral("You");
  return entry.sender.value_or(QStringLiteral("Sender unavailable"));
}

QString GroupConversationView::attachmentLine(const Entry& entry) {
  // Zero and negative counts give an empty line.
  if (entry.attachments < 1) return {};
  return QString::number(entry.attachments) + QStringLiteral(" attachment") +
         (entry.attachments == 1 ? QString() : QStringLiteral("s"));
}

void GroupConversationView::setEntries(std::optional<std::vector<Entry>> entries) {
  // Whole entry lists are compared, so a re-read that returns the same messages emits nothing.
  if (entries_ == entries) return;
  entries_ = std::move(entries);
  Q_EMIT entriesChanged();
}

void GroupConversationView::setSending(bool sending) {
  if (sending_ == sending) return;
  sending_ = sending;
  Q_EMIT sendingChanged();
}

// This only moves uncertain_ one way; nothing in this class resets it.
void GroupConversationView::setUncertain() {
  if (uncertain_) return;
  uncertain_ = true;
  Q_EMIT uncertainChanged();
}

void GroupConversationView::setNotice(const QString& notice) {
  if (notice_ == notice) return;
  notice_ = notice;
  Q_EMIT noticeChanged();
}
