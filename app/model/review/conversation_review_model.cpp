/*
 * Drives the review window. reload runs the agent's list and picks a conversation, then looks up
 * its CRM contacts and, once Contacts access is settled, fills names from the Mac's address book.
 * select, connectSelected, createAndConnect and keepPrivate each start one runner command, and
 * each callback checks isSelected before touching per-conversation state, since the user may have
 * moved on. Every property changes through assign, which signals only on a real change. Shown
 * titles come from two maps keyed by normalize, CRM names and Mac names, with CRM first;
 * reloadSequence_, listing_ and listStale_ keep overlapping reloads from applying stale lists.
 */
#include "app/model/review/conversation_review_model.hpp"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <set>

namespace {

const QString kConnectedNew = QStringLiteral("Connected. New messages will appear in this CRM conversation.");

// Compares before assigning, so a setter given the current value emits nothing; the signal is a
// member function pointer invoked on model.
template <class T, class Signal>
void assign(ConversationReviewModel* model, T& field, T value, Signal changed) {
  if (field == value) return;
  field = std::move(value);
  Q_EMIT(model->*changed)();
}

// Picks the text by what the connect reported: history counts first, then recovered pending
// messages, else the plain line. E.g. imported 12, skipped 2 and skippedFiles 1 gives "Connected.
// Imported 12 messages and skipped 3 unsupported items."
QString connectedText(const ReviewConnectResponse& answer) {
  if (answer.history) {
    const std::int64_t skipped = answer.history->skipped + answer.history->skippedFiles;
    const QString imported = QStringLiteral("Connected. Imported %1 messages").arg(answer.history->imported);
    if (skipped <= 0) return imported + QStringLiteral(".");
    return imported + QStringLiteral(" and skipped %1 unsupported items.").arg(skipped);
  }
  // Pending with zero delivered falls through to the plain text; exactly one delivered drops the
  // plural s.
  if (answer.pending && answer.pending->delivered >= 1) {
    const std::int64_t delivered = answer.pending->delivered;
    return QStringLiteral("Connected. Recovered %1 waiting message%2.")
        .arg(delivered)
        .arg(delivered == 1 ? QString() : QStringLiteral("s"));
  }
  return kConnectedNew;
}

}  // namespace

ConversationReviewModel::ConversationReviewModel(const DeviceSession& session, ReviewCounts& counts,
                                                 ReviewCommandRunner& runner, platform::Contacts& contacts,
                                                 QObject* parent)
    : QObject(parent), session_(session), counts_(counts), runner_(runner), contactStore_(contacts) {}

// Setters --------------------------------------------------------------------

void ConversationReviewModel::setSelectedContactId(const std::optional<QString>& id) {
  assign(this, selectedContactId_, id, &ConversationReviewModel::selectedContactIdChanged);
}
void ConversationReviewModel::setImportRange(const QString& range) {
  assign(this, importRange_, range, &ConversationReviewModel::importRangeChanged);
}
void ConversationReviewModel::setContactName(const QString& name) {
  assign(this, contactName_, name, &ConversationReviewModel::contactNameChanged);
}
void ConversationReviewModel::setSearch(const QString& search) {
  assign(this, search_, search, &ConversationReviewModel::searchChanged);
}
void ConversationReviewModel::setConversations(std::vector<ReviewConversation> value) {
  assign(this, conversations_, std::move(value), &ConversationReviewModel::conversationsChanged);
}
void ConversationReviewModel::setSelectedId(const std::optional<QString>& value) {
  assign(this, selectedId_, value, &ConversationReviewModel::selectedIdChanged);
}
void ConversationReviewModel::setContacts(std::vector<ReviewContact> value) {
  assign(this, contacts_, std::move(value), &ConversationReviewModel::contactsChanged);
}
void ConversationReviewModel::setIsLoading(bool value) {
  assign(this, isLoading_, value, &ConversationReviewModel::isLoadingChanged);
}
void ConversationReviewModel::setIsWorking(bool value) {
  assign(this, isWorking_, value, &ConversationReviewModel::isWorkingChanged);
}
void ConversationReviewModel::setErrorMessage(const QString& value) {
  assign(this, errorMessage_, value, &ConversationReviewModel::errorMessageChanged);
}
void ConversationReviewModel::setResultMessage(const QString& value) {
  assign(this, resultMessage_, value, &ConversationReviewModel::resultMessageChanged);
}
void ConversationReviewModel::setContactsPermissionDenied(bool value) {
  assign(this, contactsPermissionDenied_, value, &ConversationReviewModel::contactsPermissionDeniedChanged);
}
void ConversationReviewModel::setHistoryEnabled(bool value) {
  assign(this, historyEnabled_, value, &ConversationReviewModel::historyEnabledChanged);
}

// Derived values ----------------------------------------------------------------

QString ConversationReviewModel::normalize(const QString& handle) {
  // An '@' marks an e-mail address, compared case-insensitively; anything else is treated as a
  // number.
  if (handle.contains(u'@')) return handle.trimmed().toLower();
  // Any numeric character counts, not only ASCII digits.
  QList<char32_t> numbers;
  for (char32_t point : handle.toUcs4()) {
    if (QChar::isNumber(point)) numbers.push_back(point);
  }
  // Keeps only the last ten numbers, so "+1 (555) 010-0199" and "555-010-0199" both become
  // "5550100199"; fewer than ten stay as they are, and none gives an empty key.
  if (numbers.size() > 10) numbers.remove(0, numbers.size() - 10);
  return QString::fromUcs4(numbers.constData(), numbers.size());
}

QString ConversationReviewModel::displayTitle(const ReviewConversation& conversation) const {
  const QString key = normalize(conversation.handle);
  // Handles without a key cannot be told apart, so none of them gets a name.
  if (key.isEmpty()) return conversation.title;
  // A CRM name wins over the Mac address-book name for the same key.
  if (const auto crm = crmContactNames_.find(key); crm != crmContactNames_.end()) return crm->second;
  if (const auto mac = macContactNames_.find(key); mac != macContactNames_.end()) return mac->second;
  return conversation.title;
}

std::vector<ReviewConversation> ConversationReviewModel::filteredConversations() const {
  // Matches a case-insensitive substring of the shown title or the raw handle; a blank or
  // spaces-only search returns every conversation.
  const QString query = search_.trimmed().toLower();
  if (query.isEmpty()) return conversations_;
  std::vector<ReviewConversation> found;
  for (const ReviewConversation& conversation : conversations_) {
    if (displayTitle(conversation).toLower().contains(query) || conversation.handle.toLower().contains(query)) {
      found.push_back(conversation);
    }
  }
  return found;
}

std::vector<ReviewConversation> ConversationReviewModel::visibleConversations() const {
  std::vector<ReviewConversation> visible = filteredConversations();
  if (visible.size() > kVisibleLimit) visible.resize(kVisibleLimit);
  return visible;
}

std::size_t ConversationReviewModel::hiddenConversationCount() const {
  const std::size_t filtered = filteredConversations().size();
  // E.g. 130 matches show 100 and report 30 hidden; 80 matches report 0.
  return filtered > kVisibleLimit ? filtered - kVisibleLimit : 0;
}

std::optional<ReviewConversation> ConversationReviewModel::selectedConversation() const {
  // Looks the id up in the current list, so a selected id that is no longer listed gives nothing.
  if (!selectedId_) return std::nullopt;
  for (const ReviewConversation& conversation : conversations_) {
    if (conversation.id == *selectedId_) return conversation;
  }
  return std::nullopt;
}

std::optional<ReviewContact> ConversationReviewModel::selectedContact() const {
  if (!selectedContactId_) return std::nullopt;
  for (const ReviewContact& contact : contacts_) {
    if (contact.id == *selectedContactId_) return contact;
  }
  return std::nullopt;
}

bool ConversationReviewModel::canConnect() const {
  // Needs a chosen contact that is in contacts_, while canCreate instead needs the lookup to have
  // found no contacts and a non-blank typed name.
  return selectedConversation() && selectedContact() && !importRange_.isEmpty() && !isWorking_;
}

bool ConversationReviewModel::canCreate() const {
  return selectedConversation() && contacts_.empty() && !contactName_.trimmed().isEmpty() && !importRange_.isEmpty() &&
         !isWorking_;
}

bool ConversationReviewModel::canKeepPrivate() const { return selectedConversation() && !isWorking_; }

bool ConversationReviewModel::isSelected(const ReviewConversation& conversation) const {
  // Callbacks use this to tell whether the user is still on the conversation the run was started
  // for.
  return selectedId_ == conversation.id;
}

// Operations ------------------------------------------------------------------

void ConversationReviewModel::reload() {
  // Without pairing the list is emptied and the error set, and no command runs; isLoading is left
  // as it is.
  if (!session_.paired()) {
    setConversations({});
    setErrorMessage(kNotPaired);
    return;
  }
  // The list in flight answers for this reload too: links that open the
  // window one after another start one run between them.
  if (listing_) return;
  listing_ = true;
  // Each started reload gets a new number that callbacks compare against to know whether a newer
  // reload has begun.
  const std::uint64_t sequence = ++reloadSequence_;
  setIsLoading(true);
  setErrorMessage({});
  runner_.decode<ReviewListResponse>(
      {QStringLiteral("list")}, this,
      [this, sequence](const ReviewOutcome<ReviewListResponse>& outcome) {
        // Cleared first so the reload below, or any later one, can start a new list run.
        listing_ = false;
        if (listStale_) {
          listStale_ = false;
          // A change landed while this list was out, so its answer is dropped and the list is
          // fetched again under a new sequence.
          return reload();
        }
        if (sequence != reloadSequence_) return;  // a newer reload answers for the list
        // On failure the old conversations stay shown and loading ends here, without the contact
        // lookup or the Contacts step.
        if (!outcome.ok()) {
          setErrorMessage(outcome.failure().description());
          setIsLoading(false);
          return;
        }
        const ReviewListResponse& answer = outcome.value();
        setConversations(answer.conversations);
        setHistoryEnabled(answer.historyEnabled);
        counts_.setPendingReviewCount(static_cast<int>(answer.pendingCount));
        // A selection still in the list is kept; otherwise the first conversation is selected, or
        // none for an empty list.
        if (!selectedConversation()) {
          setSelectedId(conversations_.empty() ? std::nullopt : std::optional<QString>(conversations_.front().id));
        }
        // Loading clears only after the contact lookup and the Contacts access step have both
        // called back, and only if no newer reload started.
        Then finish = [this, sequence] {
          requestContactsAndSuggestNameIfNeeded([this, sequence] {
            if (sequence == reloadSequence_) setIsLoading(false);
          });
        };
        if (const auto current = selectedConversation()) {
          loadContactChoices(*current, std::move(finish));
        } else {
          finish();
        }
      },
      ReviewCommandRunner::kReadRunLimit);
}

void ConversationReviewModel::reloadAfterChange() {
  // A list in flight may have been read before the change: it is read again.
  if (listing_) {
    listStale_ = true;
    return;
  }
  reload();
}

void ConversationReviewModel::loadContactChoices(const ReviewConversation& conversation, Then then) {
  runner_.decode<ReviewLookupResponse>(
      {QStringLiteral("lookup"), conversation.handle}, this,
      [this, conversation, then = std::move(then)](const ReviewOutcome<ReviewLookupResponse>& outcome) {
        // The user moved on before the lookup answered, so its contacts are not applied; then
        // still runs so whatever waits on it completes.
        if (!isSelected(conversation)) return then();
        if (!outcome.ok()) {
          setErrorMessage(outcome.failure().description());
          return then();
        }
        const ReviewLookupResponse& answer = outcome.value();
        setContacts(answer.contacts);
        std::optional<QString> chosen = answer.approvedContactId;
        // The approved contact wins; failing that a single match is chosen, and several unapproved
        // matches leave the choice to the user.
        if (!chosen && contacts_.size() == 1) chosen = contacts_.front().id;
        setSelectedContactId(chosen);
        std::optional<ReviewContact> named = selectedContact();
        // A sole contact still supplies the CRM name even when the chosen id is not among the
        // returned contacts.
        if (!named && contacts_.size() == 1) named = contacts_.front();
        if (named) recordCrmName(conversation.handle, named->name);
        then();
      },
      ReviewCommandRunner::kReadRunLimit);
}

void ConversationReviewModel::select(const ReviewConversation& conversation) {
  // Reselecting the current conversation keeps its inputs; a different one resets contact, range
  // to "new", name and messages before its lookup.
  if (isSelected(conversation)) return;
  setSelectedId(conversation.id);
  setContacts({});
  setSelectedContactId(std::nullopt);
  setImportRange(QStringLiteral("new"));
  setContactName({});
  setErrorMessage({});
  setResultMessage({});
  loadContactChoices(conversation, [this, conversation] { suggestContactName(conversation); });
}

void ConversationReviewModel::requestContactsAndSuggestNameIfNeeded(Then then) {
  // After the first request, later calls only re-read names when access is authorized, then call
  // then at once.
  if (didRequestContacts_) {
    if (contactStore_.authorization() == platform::ContactsAuthorization::authorized) {
      loadMacContactNames();
      if (const auto current = selectedConversation()) suggestContactName(*current);
    }
    return then();
  }
  // Set before waiting, so a second caller does not ask again.
  didRequestContacts_ = true;
  // The guard shows whether the model was destroyed while the access prompt was open; both
  // callbacks check it.
  QPointer<ConversationReviewModel> self(this);
  contactStore_.requestAccess([self, then = std::move(then)](bool granted, std::optional<QString> error) {
    if (!self) return;
    // The answer may come on any thread; the model is the main thread's.
    QMetaObject::invokeMethod(
        self.data(),
        [self, granted, error, then] {
          if (!self) return;
          // An error counts as denied access, and no names are read.
          if (error) {
            self->setContactsPermissionDenied(true);
            return then();
          }
          self->setContactsPermissionDenied(!granted);
          if (granted) {
            self->loadMacContactNames();
            if (const auto current = self->selectedConversation()) self->suggestContactName(*current);
          }
          then();
        },
        Qt::QueuedConnection);
  });
}

void ConversationReviewModel::suggestContactName(const ReviewConversation& conversation) {
  if (!isSelected(conversation)) return;
  if (contactStore_.authorization() != platform::ContactsAuthorization::authorized) return;
  if (!contactName_.isEmpty()) return;  // typed, even if only spaces
  const QString key = normalize(conversation.handle);
  if (key.isEmpty()) return;
  const auto found = [&]() -> QString {
    const auto entry = macContactNames_.find(key);
    return entry == macContactNames_.end() ? QString() : entry->second;
  };
  // A miss re-reads the Mac names once, in case the card was added since the last read.
  if (found().isEmpty()) loadMacContactNames();
  if (!found().isEmpty()) setContactName(found());
}

void ConversationReviewModel::loadMacContactNames() {
  if (contactStore_.authorization() != platform::ContactsAuthorization::authorized) return;
  // Only keys of handles in the current list are collected, so the map holds names just for listed
  // conversations.
  std::set<QString> wanted;
  for (const ReviewConversation& conversation : conversations_) {
    const QString key = normalize(conversation.handle);
    if (!key.isEmpty()) wanted.insert(key);
  }
  // With no usable keys the address book is not read at all.
  if (wanted.empty()) return;
  const auto cards = contactStore_.allContacts();
  if (!cards) return;  // the previous names stay in use
  std::map<QString, QString> names;
  for (const platform::ContactCard& card : *cards) {
    QStringList parts;
    if (!card.givenName.isEmpty()) parts.push_back(card.givenName);
    if (!card.familyName.isEmpty()) parts.push_back(card.familyName);
    QString name = parts.join(u' ');
    // A card with neither given nor family name falls back to the organization; one with none of
    // the three is skipped.
    if (name.isEmpty()) name = card.organizationName;
    if (name.isEmpty()) continue;
    for (const QStringList* values : {&card.emailAddresses, &card.phoneNumbers}) {
      for (const QString& value : *values) {
        const QString key = normalize(value);
        // When several cards share a key, the last card read sets the name.
        if (wanted.contains(key)) names[key] = name;
      }
    }
  }
  assign(this, macContactNames_, std::move(names), &ConversationReviewModel::macContactNamesChanged);
}

void ConversationReviewModel::recordCrmName(const QString& handle, const QString& name) {
  const QString key = normalize(handle);
  if (key.isEmpty()) return;
  // Copies and assigns the whole map so crmContactNamesChanged is emitted only when the name
  // actually differs.
  auto names = crmContactNames_;
  names[key] = name;
  assign(this, crmContactNames_, std::move(names), &ConversationReviewModel::crmContactNamesChanged);
}

void ConversationReviewModel::connectSelected() {
  const auto conversation = selectedConversation();
  // Returns without a conversation, a chosen contact or a range; once started, isWorking stays set
  // until the connect's callback clears it.
  if (!conversation || !selectedContactId_ || importRange_.isEmpty()) return;
  setIsWorking(true);
  setErrorMessage({});
  setResultMessage({});
  connectAsync(*conversation, *selectedContactId_, importRange_, [this] { setIsWorking(false); });
}

void ConversationReviewModel::connectAsync(const ReviewConversation& conversation, const QString& contactId,
                                           const QString& range, Then then) {
  runner_.decode<ReviewConnectResponse>(
      {QStringLiteral("connect"), conversation.handle, contactId, range, conversation.service}, this,
      [this, conversation, then = std::move(then)](const ReviewOutcome<ReviewConnectResponse>& outcome) {
        // Messages and the range reset apply only if the conversation is still selected; after
        // success the list is refreshed either way.
        const bool current = isSelected(conversation);
        if (!outcome.ok()) {
          if (current) setErrorMessage(outcome.failure().description());
          return then();
        }
        if (current) {
          setResultMessage(connectedText(outcome.value()));
          setImportRange(QStringLiteral("new"));
        }
        // The list is read again, or marked stale if a read is already out.
        reloadAfterChange();
        then();
      });
}

void ConversationReviewModel::createAndConnect() {
  const auto conversation = selectedConversation();
  if (!conversation || importRange_.isEmpty()) return;
  const QString name = contactName_.trimmed();
  if (name.isEmpty()) return;
  setIsWorking(true);
  setErrorMessage({});
  setResultMessage({});
  // Copied now because the user may change the range, or switch conversations, while create runs.
  const QString range = importRange_;
  runner_.decode<ReviewCreateResponse>(
      {QStringLiteral("create"), conversation->handle, name, conversation->service}, this,
      [this, conversation = *conversation, range](const ReviewOutcome<ReviewCreateResponse>& outcome) {
        const bool current = isSelected(conversation);
        if (!outcome.ok()) {
          if (current) setErrorMessage(outcome.failure().description());
          setIsWorking(false);
          return;
        }
        const ReviewContact& contact = outcome.value().contact;
        if (current) {
          setContacts({contact});
          setSelectedContactId(contact.id);
          recordCrmName(conversation.handle, contact.name);
        }
        // The contact exists now: the user asked for it to be connected, so
        // that goes ahead with the range chosen for this conversation.
        connectAsync(conversation, contact.id, current ? importRange_ : range, [this] { setIsWorking(false); });
      });
}

void ConversationReviewModel::ignoreSelected() { keepPrivate(QStringLiteral("ignore")); }

void ConversationReviewModel::unlinkSelected() { keepPrivate(QStringLiteral("unlink")); }

void ConversationReviewModel::keepPrivate(const QString& action) {
  const auto conversation = selectedConversation();
  // Unlike connectSelected, this refuses to start while another operation is working.
  if (!conversation || isWorking_) return;
  setIsWorking(true);
  setErrorMessage({});
  // Uses run rather than decode: only success or failure is used, not the output.
  runner_.run({action, conversation->handle}, this,
              [this, conversation = *conversation](const ReviewOutcome<QByteArray>& outcome) {
                const bool current = isSelected(conversation);
                if (!outcome.ok()) {
                  if (current) setErrorMessage(outcome.failure().description());
                  setIsWorking(false);
                  return;
                }
                // Only the message depends on the selection; working clears and the list refreshes
                // regardless.
                if (current) setResultMessage(kKeptPrivate);
                setIsWorking(false);
                reloadAfterChange();
              });
}
