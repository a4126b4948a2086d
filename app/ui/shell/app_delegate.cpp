#include "app/ui/shell/app_delegate.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QLineEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "app/model/shell/app_links.hpp"
#include "app/ui/messages_setup/messages_sender_picker.hpp"
#include "app/ui/panel/setup_panel.hpp"
#include "app/ui/permissions/permission_window_content.hpp"
#include "app/ui/review/conversation_review_window.hpp"
#include "app/ui/settings/tidewick_settings.hpp"
#include "app/ui/shell/status_icon.hpp"

namespace {

constexpr int kRevealRetries = 10;
constexpr int kRevealRetryMs = 200;
// A click on the status item this soon after the panel closed from outside
// was the click that closed it.
constexpr qint64 kToggleGraceMs = 300;

const QString kAppName = QStringLiteral("Tidewick");

StatusIconInputs statusIconInputs(const AppModel& model) {
  return {.paired = model.paired(),
          .needsAttention = model.needsAttention(),
          .showPairSuccess = model.showPairSuccess(),
          .permissionsReady = model.permissions().ready(),
          .isPairing = model.isPairing(),
          .online = model.online()};
}

// Calls `changed` after every change of a value statusIconInputs() reads, as
// long as `receiver` lives; the connections, to end it sooner.
std::vector<QMetaObject::Connection> watchStatusIconInputs(const AppModel& model, const QObject* receiver,
                                                           const std::function<void()>& changed) {
  // needsAttention() reads the permissions, the Messages setup, the sync
  // counts and issues, the billing status and the last error.
  using Signal = void (AppModel::*)();
  const Signal changes[] = {&AppModel::pairedChanged,
                            &AppModel::diskAccessChanged,
                            &AppModel::messagesAutomationChanged,
                            &AppModel::hasAccessibilityAccessChanged,
                            &AppModel::messagesSetupChanged,
                            &AppModel::diagnosticEventsChanged,
                            &AppModel::syncCountsUnavailableChanged,
                            &AppModel::unreadableMessageCountChanged,
                            &AppModel::receiptReportErrorCountChanged,
                            &AppModel::billingStatusChanged,
                            &AppModel::lastErrorChanged,
                            &AppModel::pairingStateChanged,
                            &AppModel::onlineChanged};
  std::vector<QMetaObject::Connection> connections;
  for (const Signal change : changes) connections.push_back(QObject::connect(&model, change, receiver, changed));
  return connections;
}

}  // namespace

AppDelegate::AppDelegate(AppModel& model, platform::Clock& clock, AutoUpdate& updater,
                         TranscriptionSettings& transcription, ReviewCommandRunner& runner,
                         platform::Contacts& contacts, platform::HttpsClient& https, platform::Workspace& workspace,
                         bool trayHost, QObject* parent)
    : QObject(parent),
      model_(model),
      clock_(clock),
      updater_(updater),
      transcription_(transcription),
      runner_(runner),
      contacts_(contacts),
      https_(https),
      workspace_(workspace),
      trayHost_(trayHost) {}

AppDelegate::~AppDelegate() {
  for (QWidget* window : {popover_.data(), reviewWindow_.data(), senderWindow_.data(), settingsWindow_.data(),
                          permissionsWindow_.data()}) {
    delete window;
  }
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
  installStatusItem();
  model_.checkPermissions();
  if (const std::optional<QUrl> url = launchURL(arguments)) {
    QPointer<AppDelegate> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, url = *url] {
          if (self) self->handleIncomingURL(url);
        },
        Qt::QueuedConnection);
  }
  // Without a tray the panel window is the app's face: it shows at launch.
  if (!statusItem_) showMenuBarPanel();
}

void AppDelegate::applicationDidBecomeActive() { model_.checkPermissions(); }

void AppDelegate::applicationStartedAgain(const QUrl& url) {
  if (!url.isEmpty()) {
    handleIncomingURL(url);
    return;
  }
  // Starting the app again brings it forward; without a tray that means its panel.
  applicationDidBecomeActive();
  if (!statusItem_) showMenuBarPanel();
}

void AppDelegate::applicationWillTerminate() {
  for (const QMetaObject::Connection& connection : std::exchange(iconWatch_, {})) disconnect(connection);
  if (statusItem_) statusItem_->hide();
  model_.shutdown();
}

void AppDelegate::handleIncomingURL(const QUrl& url) {
  if (isReviewLink(url)) {
    showConversationReview();
    return;
  }
  model_.handle(url);
}

void AppDelegate::installStatusItem() {
  if (trayHost_) {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip(kAppName);
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) toggleMenuBarPanel();
    });
  }

  // The model outlives the shell: these end with it.
  connect(&model_, &AppModel::conversationReviewRequested, this, &AppDelegate::showConversationReview);
  connect(&model_, &AppModel::senderPickerRequested, this, &AppDelegate::showSenderPicker);
  connect(&model_, &AppModel::permissionWalkthroughRequested, this, &AppDelegate::showPermissions);
  connect(&model_, &AppModel::menuBarPanelRequested, this, [this] { showMenuBarPanel(); });
  connect(&model_, &AppModel::applicationActivationRequested, this, [this] { activate(); });

  QPointer<AppDelegate> self(this);

  // A popup at the tray icon that closes when focus leaves it; without a
  // tray, a small window of its own.
  popover_ = new QWidget(nullptr, statusItem_ ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window);
  popover_->setWindowTitle(kAppName);
  popover_->setAccessibleName(kAppName);
  auto* layout = new QVBoxLayout(popover_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new SetupPanel(
      model_,
      [self](MacSettingsSection section) {
        if (self) self->showSettings(section);
      },
      [self] {
        if (self) self->showPermissions();
      },
      popover_));
  layout->setSizeConstraint(QLayout::SetFixedSize);
  popover_->installEventFilter(this);

  if (!statusItem_) return;
  updateStatusIcon();
  statusItem_->show();
  iconWatch_ = watchStatusIconInputs(model_, this, [this] { updateStatusIcon(); });
}

void AppDelegate::updateStatusIcon() {
  if (!statusItem_) return;
  const StatusIconLook look = statusIconLook(statusIconInputs(model_));
  // Called on every change of an input: the images are drawn again only when the look changes.
  if (shownLook_ == look) return;
  shownLook_ = look;
  statusItem_->setIcon(statusIcon(look, QApplication::palette().color(QPalette::WindowText)));
  statusItem_->setToolTip(look.toolTip);
}

void AppDelegate::toggleMenuBarPanel() {
  if (popover_ && popover_->isVisible()) {
    closePopover();
    return;
  }
  if (popoverClosed_.isValid() && popoverClosed_.elapsed() < kToggleGraceMs) return;
  // A click: the pointer is at the icon, so there is nothing to wait for
  // (StatusNotifier hosts never tell the icon's place).
  showMenuBarPanel(kRevealRetries);
}

void AppDelegate::showMenuBarPanel(int attempt) {
  if (!popover_) return;
  // The tray host may not have placed the icon yet: wait for it a little,
  // then open at the pointer.
  if (statusItem_ && statusItem_->geometry().isEmpty() && attempt < kRevealRetries) {
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(kRevealRetryMs, this, [self, attempt] {
      if (self) self->showMenuBarPanel(attempt + 1);
    });
    return;
  }
  if (popover_->isVisible() && statusItem_) return;
  model_.refreshSenderForMenu();
  if (statusItem_) {
    popover_->adjustSize();
    popover_->move(popoverPosition());
  }
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
  // Typing goes to the pairing code, so Return pairs.
  if (auto* code = popover_->findChild<QLineEdit*>(); code && code->isVisible()) code->setFocus(Qt::PopupFocusReason);
  // A panel shown while the app starts (no tray, or a launch link) would
  // check before the updater has its feed and history; its own launch check
  // follows.
  if (updater_.started()) updater_.check(QStringLiteral("menu"));
  transcription_.refresh();
}

QPoint AppDelegate::popoverPosition() const {
  const QSize size = popover_->sizeHint().expandedTo(popover_->size());
  const QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
  const QPoint anchor = icon.isEmpty() ? QCursor::pos() : icon.center();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(anchor, size);
  // Under the icon when the tray is at the top, above it otherwise; always on screen.
  int y = icon.isEmpty() ? anchor.y() : icon.bottom() + 1;
  if (y + size.height() > area.bottom()) y = (icon.isEmpty() ? anchor.y() : icon.top()) - size.height();
  const int x =
      std::clamp(anchor.x() - size.width() / 2, area.left(), std::max(area.left(), area.right() - size.width()));
  return {x, std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()))};
}

void AppDelegate::closePopover() {
  if (popover_ && popover_->isVisible() && statusItem_) popover_->hide();
}

void AppDelegate::activate() {
  bool shown = false;
  for (QWidget* window :
       {reviewWindow_.data(), senderWindow_.data(), settingsWindow_.data(), permissionsWindow_.data()}) {
    if (window != nullptr && window->isVisible()) {
      front(window);
      shown = true;
    }
  }
  if (!shown && !statusItem_) showMenuBarPanel();
}

void AppDelegate::front(QWidget* window) {
  inFront_ = true;
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

QWidget* AppDelegate::makeWindow(const QString& title, QWidget* content) {
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setWindowTitle(title);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  window->installEventFilter(this);
  window->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  return window;
}

QWidget* AppDelegate::showWindow(QWidget* window, const QString& title, const std::function<QWidget*()>& content) {
  closePopover();
  // A window made before keeps its content and its title.
  if (!window) window = makeWindow(title, content());
  front(window);
  return window;
}

void AppDelegate::showConversationReview() {
  closePopover();
  if (!reviewModel_)
    reviewModel_ = std::make_unique<ConversationReviewModel>(model_.session(), model_.counts(), runner_, contacts_);
  if (!reviewWindow_) {
    reviewWindow_ =
        makeWindow(QStringLiteral("Connect conversations"), new ConversationReviewWindow(*reviewModel_, model_));
    reviewWindow_->resize(960, 660);
    reviewWindow_->setMinimumSize(820, 560);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      reviewWindow_->move(screen->availableGeometry().center() - reviewWindow_->rect().center());
    }
  }
  reviewModel_->reload();
  front(reviewWindow_);
}

void AppDelegate::showSenderPicker() {
  closePopover();
  if (senderWindow_ && senderWindow_->isVisible()) {
    front(senderWindow_);
    return;
  }
  QWidget* picker = new MessagesSenderPicker(model_, [&model = model_] { model.refreshSenderForMenu(); });
  if (!senderWindow_) {
    senderWindow_ = makeWindow(QStringLiteral("New conversations from"), picker);
    // The window follows the picker's height as its list comes and goes.
    senderWindow_->layout()->setSizeConstraint(QLayout::SetFixedSize);
  } else {
    // A sender window opened again starts from a fresh picker.
    QLayout* layout = senderWindow_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    layout->addWidget(picker);
  }
  front(senderWindow_);
}

void AppDelegate::showSettings(MacSettingsSection section) {
  model_.refreshSenderForMenu();
  model_.setSettingsSection(section);
  QPointer<AppDelegate> self(this);
  settingsWindow_ = showWindow(settingsWindow_, QStringLiteral("Tidewick Settings"), [this, self] {
    return new TidewickSettings(
        model_, clock_,
        [self] {
          if (self) self->showPermissions();
        },
        transcription_, updater_, https_, workspace_);
  });
}

void AppDelegate::showPermissions() {
  QPointer<AppDelegate> self(this);
  permissionsWindow_ = showWindow(permissionsWindow_, QStringLiteral("Tidewick Permissions"), [this, self] {
    return new PermissionWindowContent(model_, [self] {
      if (self && self->permissionsWindow_) self->permissionsWindow_->close();
    });
  });
  model_.checkPermissions();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close || event->type() == QEvent::Hide) {
    if (watched == popover_.data()) {
      if (event->type() == QEvent::Hide) popoverClosed_.start();
    } else if (event->type() == QEvent::Close) {
      windowWillClose(qobject_cast<QWidget*>(watched));
    }
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::windowWillClose(QWidget* window) {
  const QWidget* managed[] = {reviewWindow_, senderWindow_, settingsWindow_, permissionsWindow_};
  if (std::find(std::begin(managed), std::end(managed), window) == std::end(managed) || !window) return;
  const bool otherVisible = std::any_of(std::begin(managed), std::end(managed), [window](const QWidget* other) {
    return other && other != window && other->isVisible();
  });
  if (!otherVisible) inFront_ = false;
}
